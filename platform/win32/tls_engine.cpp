/*
 * Runs a TLS client over Schannel as an engine that does no I/O itself: the caller feeds received
 * bytes, sends what output() holds, and drives handshake, encrypt and decrypt. make_tls_client
 * gives each engine the one process-wide credential, built on first use by trying the current
 * credential form and then two older ones. The handshake steps InitializeSecurityContextW until it
 * succeeds, checks the protocol version, collects the server's certificates and waits for the
 * caller's verdict before the session opens. Decryption also handles the server's close_notify and
 * post-handshake messages, after which the server must still present the same leaf certificate.
 */
#include "platform/api/tls_engine.hpp"

// clang-format off
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>
// SCH_CREDENTIALS (the current credential form) needs this, and UNICODE_STRING.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
// clang-format on

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "platform/api/hresult.hpp"
#include "platform/api/server_name.hpp"
#include "platform/win32/wide.hpp"

namespace zarn::platform {
namespace {

// What failed, for a status the system has no message for (Wine has none for SSPI's).
constexpr std::string_view kHandshakeFailed = "TLS handshake failed";

// Carries the SECURITY_STATUS bits over unchanged as an HResult code; failed names the step that
// went wrong.
[[nodiscard]] core::Error status_error(SECURITY_STATUS status, std::string_view failed) {
  return step_error(HResult{static_cast<std::uint32_t>(status)}, failed);
}

// The process's one client credential: TLS 1.3 and 1.2 through SCH_CREDENTIALS; where
// the system refuses that form, SCHANNEL_CRED with 1.3 and 1.2, else 1.2 alone.
struct ClientCredential {
  // Reached only through shared_credential; engines hold it by reference.
  CredHandle handle{};
};

// With manual validation Schannel leaves the server's certificate to the caller's verdict; no
// default credentials means no client certificate is chosen on its own.
constexpr DWORD kCredentialFlags =
    SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;

// An outbound Schannel credential built from the given structure; the expiry is discarded.
[[nodiscard]] SECURITY_STATUS acquire(void* auth_data, CredHandle& handle) {
  TimeStamp expiry{};
  return ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                     SECPKG_CRED_OUTBOUND, nullptr, auth_data, nullptr, nullptr,
                                     &handle, &expiry);
}

// The current form: the protocols not named are disabled.
[[nodiscard]] SECURITY_STATUS acquire_tls12_and_13(CredHandle& handle) {
  TLS_PARAMETERS parameters{};
  // Every protocol bit except the 1.2 and 1.3 client bits is set, so only those two stay enabled.
  parameters.grbitDisabledProtocols =
      static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
  SCH_CREDENTIALS credentials{};
  credentials.dwVersion = SCH_CREDENTIALS_VERSION;
  credentials.dwFlags = kCredentialFlags;
  credentials.cTlsParameters = 1;
  credentials.pTlsParameters = &parameters;
  return acquire(&credentials, handle);
}

// The older form, for systems without the current one.
[[nodiscard]] SECURITY_STATUS acquire_legacy(DWORD protocols, CredHandle& handle) {
  SCHANNEL_CRED credentials{};
  credentials.dwVersion = SCHANNEL_CRED_VERSION;
  credentials.dwFlags = kCredentialFlags;
  credentials.grbitEnabledProtocols = protocols;
  return acquire(&credentials, handle);
}

// Each fallback runs only when the attempt before it failed, and the last status is the one
// reported. The credential is released to a raw pointer so it outlives every engine.
[[nodiscard]] core::Result<ClientCredential*> build_credential() {
  auto credential = std::make_unique<ClientCredential>();
  SECURITY_STATUS status = acquire_tls12_and_13(credential->handle);
  if (status != SEC_E_OK)
    status = acquire_legacy(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT, credential->handle);
  if (status != SEC_E_OK) status = acquire_legacy(SP_PROT_TLS1_2_CLIENT, credential->handle);
  if (status != SEC_E_OK)
    return std::unexpected(status_error(status, "acquiring the TLS credential failed")
                               .context("setting the TLS protocol versions (1.2 and 1.3)"));
  return credential.release();
}

const core::Result<ClientCredential*>& shared_credential() {
  // Built once even with concurrent first callers; a failure is kept as well, so every later
  // make_tls_client returns the same error without retrying.
  static const core::Result<ClientCredential*> credential = build_credential();
  return credential;
}

// ALLOCATE_MEMORY makes Schannel allocate each output token, which step_context frees;
// MANUAL_CRED_VALIDATION matches the credential's flag.
constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

struct CertContextDeleter {
  void operator()(const CERT_CONTEXT* certificate) const {
    ::CertFreeCertificateContext(certificate);
  }
};

// Copies the certificate's encoded bytes, so the result outlives the context.
DerCertificate der_of(const CERT_CONTEXT* certificate) {
  return DerCertificate(certificate->pbCertEncoded,
                        certificate->pbCertEncoded + certificate->cbCertEncoded);
}

class SchannelEngine final : public TlsEngine {
 public:
  // The credential must outlive the engine; with send_name false no target name is passed, so none
  // reaches the server.
  SchannelEngine(ClientCredential& credential, std::string_view server_name, bool send_name)
      : credential_(credential), target_(win32::to_wide(server_name)), send_name_(send_name) {}

  ~SchannelEngine() override {
    if (have_context_) ::DeleteSecurityContext(&context_);
  }

  // Returns NeedInput when peer bytes are needed (after the caller sends output()),
  // NeedVerification once the chain is ready, and Done when open. A stored failure comes back on
  // every later call.
  [[nodiscard]] core::Result<Progress> handshake() override {
    if (failure_) return std::unexpected(*failure_);
    switch (phase_) {
      case Phase::Open:
        return Progress::Done;
      case Phase::Verify:
        return finish_verification();
      case Phase::Handshake:
        break;
    }
    while (true) {
      // The first step needs no input, as it produces the opening message; every later step does.
      if (have_context_ && input_.empty()) return Progress::NeedInput;
      const SECURITY_STATUS status = step_context();
      if (status == SEC_E_INCOMPLETE_MESSAGE) return Progress::NeedInput;
      // Without a client certificate the call is simply repeated with the same input.
      if (status == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // no client certificate: go on
      if (status == SEC_E_OK) return start_verification();
      if (status != SEC_I_CONTINUE_NEEDED) return fail(status_error(status, kHandshakeFailed));
      // CONTINUE_NEEDED with input left over, such as several handshake messages in one read,
      // steps again at once.
      if (input_.empty()) return Progress::NeedInput;
    }
  }

  std::vector<DerCertificate> peer_chain() const override { return chain_; }

  // Takes effect at the next handshake() call in the Verify phase.
  void set_verdict(core::Result<> verdict) override { verdict_ = std::move(verdict); }

  void feed(std::span<const std::uint8_t> bytes) override {
    input_.insert(input_.end(), bytes.begin(), bytes.end());
  }

  [[nodiscard]] core::Result<> encrypt(std::span<const std::uint8_t> plain) override {
    if (failure_) return std::unexpected(*failure_);
    if (phase_ != Phase::Open) return core::fail("the TLS session is not open");
    while (!plain.empty()) {
      // Splits the text into records of at most cbMaximumMessage: 40000 bytes with a maximum of
      // 16384 go as 16384, 16384 and 7232.
      const std::size_t part = std::min<std::size_t>(plain.size(), sizes_.cbMaximumMessage);
      if (auto sealed = encrypt_record(plain.first(part)); !sealed) return sealed;
      plain = plain.subspan(part);
    }
    return {};
  }

  // Buffered plain text is handed out first; another record is decrypted only once all of it is
  // taken. An empty result without closed means more input is needed; closed comes only after
  // close_notify and after all the text is taken.
  [[nodiscard]] core::Result<Decrypted> decrypt(std::span<std::uint8_t> into) override {
    if (failure_) return std::unexpected(*failure_);
    while (plain_taken_ == plain_.size()) {
      if (ended_) return Decrypted{.closed = true};
      if (input_.empty()) return Decrypted{};
      // During post-handshake messages, input goes to the context instead of DecryptMessage.
      if (renegotiating_) {
        auto renewed = continue_renegotiation();
        if (!renewed) return std::unexpected(renewed.error());
        if (!*renewed) return Decrypted{};
        continue;
      }
      auto more = decrypt_record();
      if (!more) return std::unexpected(more.error());
      if (!*more) return Decrypted{};
    }
    // Copies at most into.size(); the rest waits for the next call.
    const std::size_t count = std::min(into.size(), plain_.size() - plain_taken_);
    std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plain_taken_), count, into.begin());
    plain_taken_ += count;
    return Decrypted{.bytes = count};
  }

  std::span<const std::uint8_t> output() const override {
    return std::span<const std::uint8_t>(output_).subspan(output_sent_);
  }

  // The count is clamped to what is pending; once everything is sent the buffer is emptied, so it
  // does not keep growing.
  void consume_output(std::size_t count) override {
    output_sent_ = std::min(output_.size(), output_sent_ + count);
    if (output_sent_ == output_.size()) {
      output_.clear();
      output_sent_ = 0;
    }
  }

 private:
  // Moves only forward: Handshake, then Verify after the context succeeds, then Open after a good
  // verdict.
  enum class Phase : std::uint8_t { Handshake, Verify, Open };

  // Stores the error, so every later call returns it without touching the context.
  std::unexpected<core::Error> fail(core::Error error) {
    failure_ = std::move(error);
    return std::unexpected(*failure_);
  }

  // One call of InitializeSecurityContextW with the input so far; its token goes to
  // the output, the input it used is dropped.
  [[nodiscard]] SECURITY_STATUS step_context() {
    // in[1] receives any unused bytes as SECBUFFER_EXTRA.
    SecBuffer in[2] = {};
    in[0].BufferType = SECBUFFER_TOKEN;
    in[0].pvBuffer = input_.data();
    in[0].cbBuffer = static_cast<ULONG>(input_.size());
    in[1].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {};
    out[0].BufferType = SECBUFFER_TOKEN;
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
    ULONG attributes = 0;
    const bool first = !have_context_;
    // The first call has neither a context nor input; every later one passes both and updates
    // context_ in place.
    const SECURITY_STATUS status = ::InitializeSecurityContextW(
        &credential_.handle, first ? nullptr : &context_, send_name_ ? target_.data() : nullptr,
        kContextFlags, 0, 0, first ? nullptr : &in_desc, 0, &context_, &out_desc, &attributes,
        nullptr);
    // Any success status of the first call (SEC_I_INCOMPLETE_CREDENTIALS too) made a context.
    if (first && status >= 0) have_context_ = true;
    // Any token the call produced is appended to the output, then released with FreeContextBuffer.
    if (out[0].pvBuffer != nullptr) {
      const auto* token = static_cast<const std::uint8_t*>(out[0].pvBuffer);
      output_.insert(output_.end(), token, token + out[0].cbBuffer);
      ::FreeContextBuffer(out[0].pvBuffer);
    }
    // On INCOMPLETE_MESSAGE the input stays whole for the next try; the first call used none.
    if (!first && status != SEC_E_INCOMPLETE_MESSAGE) keep_extra(in[1]);
    return status;
  }

  // Keeps the bytes a call left unused (at the end of the input), drops the rest.
  void keep_extra(const SecBuffer& extra) {
    // Keeps only the last cbBuffer bytes: from 100 bytes with 30 extra, the first 70 are dropped.
    // Any other reply counts as all input used.
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 &&
        extra.cbBuffer <= input_.size())
      input_.erase(input_.begin(), input_.end() - static_cast<std::ptrdiff_t>(extra.cbBuffer));
    else
      input_.clear();
  }

  // Some implementations take the protocol settings of the credential as a hint only
  // (Wine enables TLS 1.0 and 1.1 whatever it is told): the version is checked here.
  [[nodiscard]] core::Result<> check_protocol() {
    SecPkgContext_ConnectionInfo info{};
    const SECURITY_STATUS status =
        ::QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info);
    if (status != SEC_E_OK) return std::unexpected(status_error(status, kHandshakeFailed));
    // Only the 1.2 and 1.3 client bits count; a session on any other version is refused.
    if ((info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0)
      return core::fail("the server offered no TLS version from 1.2 on");
    return {};
  }

  using CertificateContext = std::unique_ptr<const CERT_CONTEXT, CertContextDeleter>;

  // The server's leaf certificate, with the other certificates it sent in its store.
  [[nodiscard]] core::Result<CertificateContext> server_certificate() {
    const CERT_CONTEXT* remote = nullptr;
    const SECURITY_STATUS status =
        ::QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote);
    // A missing certificate fails even when the status is SEC_E_OK.
    if (status != SEC_E_OK || remote == nullptr)
      return fail(status_error(status, kHandshakeFailed)
                      .context("the server's certificate could not be read"));
    return CertificateContext(remote);
  }

  // A renegotiation is checked by no one (validation is manual): the server must still
  // present the certificate that was judged at the handshake.
  [[nodiscard]] core::Result<> check_same_server() {
    auto leaf = server_certificate();
    if (!leaf) return std::unexpected(leaf.error());
    // Compares the encoded leaf with the one judged at the handshake, held first in chain_.
    if (chain_.empty() || der_of(leaf->get()) != chain_.front())
      return fail(core::Error("the server changed its certificate when renegotiating"));
    return {};
  }

  [[nodiscard]] core::Result<Progress> start_verification() {
    if (auto version = check_protocol(); !version) return fail(version.error());
    auto certificate = server_certificate();
    if (!certificate) return std::unexpected(certificate.error());
    const CertificateContext leaf = std::move(*certificate);
    // The leaf always comes first in chain_, followed by the other certificates in store order.
    chain_ = {der_of(leaf.get())};
    // The other certificates the server sent are in the leaf's store.
    const CERT_CONTEXT* other = nullptr;
    while ((other = ::CertEnumCertificatesInStore(leaf->hCertStore, other)) != nullptr) {
      // The leaf is in its own store too; matching issuer and serial number skips it.
      if (!::CertCompareCertificate(X509_ASN_ENCODING, leaf->pCertInfo, other->pCertInfo))
        chain_.push_back(der_of(other));
    }
    phase_ = Phase::Verify;
    return Progress::NeedVerification;
  }

  [[nodiscard]] core::Result<Progress> finish_verification() {
    // No verdict yet: the phase stays Verify and handshake() can be called again.
    if (!verdict_) return Progress::NeedVerification;
    if (!*verdict_) return fail(verdict_->error());
    // The stream sizes set the record layout that encrypt_record and encrypt rely on.
    const SECURITY_STATUS status =
        ::QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (status != SEC_E_OK) return fail(status_error(status, kHandshakeFailed));
    phase_ = Phase::Open;
    return Progress::Done;
  }

  [[nodiscard]] core::Result<> encrypt_record(std::span<const std::uint8_t> plain) {
    // One buffer holds header, text and trailer in that order; the text is copied between them and
    // encrypted in place.
    std::vector<std::uint8_t> record(sizes_.cbHeader + plain.size() + sizes_.cbTrailer);
    std::copy(plain.begin(), plain.end(), record.begin() + sizes_.cbHeader);
    SecBuffer buffers[4] = {};
    buffers[0] = {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
    buffers[1] = {static_cast<ULONG>(plain.size()), SECBUFFER_DATA,
                  record.data() + sizes_.cbHeader};
    buffers[2] = {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER,
                  record.data() + sizes_.cbHeader + plain.size()};
    buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = ::EncryptMessage(&context_, 0, &desc, 0);
    if (status != SEC_E_OK) return fail(status_error(status, "TLS encryption failed"));
    // The lengths after the call may be shorter than those reserved, so the record is cut to what
    // was written.
    record.resize(std::size_t{buffers[0].cbBuffer} + buffers[1].cbBuffer + buffers[2].cbBuffer);
    output_.insert(output_.end(), record.begin(), record.end());
    return {};
  }

  // Decrypts one record of the input into plain_; false when the record is incomplete.
  [[nodiscard]] core::Result<bool> decrypt_record() {
    SecBuffer buffers[4] = {};
    // Decrypts in place over input_, with the three other buffers left for Schannel to fill.
    buffers[0] = {static_cast<ULONG>(input_.size()), SECBUFFER_DATA, input_.data()};
    for (int i = 1; i < 4; ++i) buffers[i].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = ::DecryptMessage(&context_, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
    // Renegotiation and context-expired statuses still carry decrypted text and extra bytes, so
    // they go on like success.
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED)
      return fail(status_error(status, "TLS decryption failed"));
    // The buffers point into input_: copy out before it changes.
    plain_.clear();
    plain_taken_ = 0;
    std::vector<std::uint8_t> extra;
    for (const SecBuffer& buffer : buffers) {
      const auto* bytes = static_cast<const std::uint8_t*>(buffer.pvBuffer);
      if (buffer.BufferType == SECBUFFER_DATA && bytes != nullptr)
        plain_.assign(bytes, bytes + buffer.cbBuffer);
      if (buffer.BufferType == SECBUFFER_EXTRA && bytes != nullptr)
        extra.assign(bytes, bytes + buffer.cbBuffer);
    }
    // Bytes past this record start the next one; without extra the input is now empty.
    input_ = std::move(extra);
    if (status == SEC_I_CONTEXT_EXPIRED) ended_ = true;  // the server's close_notify
    // Post-handshake messages (TLS 1.3 tickets, key updates): the context takes the
    // input until it is done with them.
    if (status == SEC_I_RENEGOTIATE) {
      // Set before the first step, so a later call keeps feeding the context if this one needs
      // more input.
      renegotiating_ = true;
      if (auto renewed = continue_renegotiation(); !renewed)
        return std::unexpected(renewed.error());
    }
    return true;
  }

  // Hands the input to the context during a renegotiation; false while it needs more.
  [[nodiscard]] core::Result<bool> continue_renegotiation() {
    // Each step's token goes to output(), which the caller must send for the exchange to go on.
    const SECURITY_STATUS status = step_context();
    if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
    // Once done, the leaf certificate is checked again, since no one else validates it.
    if (status == SEC_E_OK) {
      renegotiating_ = false;
      if (auto same = check_same_server(); !same) return std::unexpected(same.error());
      return true;
    }
    // With input left, true makes decrypt loop and step again; without it, false waits for more
    // bytes.
    if (status == SEC_I_CONTINUE_NEEDED) return !input_.empty();
    return fail(status_error(status, "TLS renegotiation failed"));
  }

  // The shared process-wide credential.
  ClientCredential& credential_;
  std::wstring target_;
  const bool send_name_;
  // Valid only while have_context_ is true; the destructor deletes it only then.
  CtxtHandle context_{};
  bool have_context_ = false;
  Phase phase_ = Phase::Handshake;
  // Filled by finish_verification; encrypt is refused before the Open phase.
  SecPkgContext_StreamSizes sizes_{};
  std::vector<std::uint8_t> input_;   // received, not yet used
  std::vector<std::uint8_t> output_;  // to send
  std::size_t output_sent_ = 0;       // of output_
  std::vector<std::uint8_t> plain_;   // decrypted, from plain_taken_ on not yet taken
  std::size_t plain_taken_ = 0;
  bool ended_ = false;
  bool renegotiating_ = false;
  // The leaf first, then the other certificates the server sent; the renegotiation check relies on
  // that order.
  std::vector<DerCertificate> chain_;
  // Empty until set_verdict; an error verdict fails the handshake.
  std::optional<core::Result<>> verdict_;
  // Once set, every operation returns this error.
  std::optional<core::Error> failure_;
};

}  // namespace

// The credential error is the one kept from the first attempt; a name classify_server_name rejects
// fails before any engine is made.
core::Result<std::unique_ptr<TlsEngine>> make_tls_client(std::string_view server_name) {
  const core::Result<ClientCredential*>& credential = shared_credential();
  if (!credential) return std::unexpected(credential.error());
  const std::optional<ServerNameKind> kind = classify_server_name(server_name);
  if (!kind) return core::fail("invalid dns name");
  // Only a name classified as Dns is sent to the server.
  return std::make_unique<SchannelEngine>(**credential, server_name, *kind == ServerNameKind::Dns);
}

}  // namespace zarn::platform
