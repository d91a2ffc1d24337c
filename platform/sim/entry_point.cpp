// The process entry of the Linux build: arguments are bytes, taken as UTF-8 when valid.
#include <string>
#include <vector>

#include "core/text.hpp"
#include "platform/api/entry.hpp"
#include "platform/api/process.hpp"

int main(int argc, char** argv) {
  zarn::platform::prepare_stdio();
  std::vector<zarn::core::OsString> args;
  for (int i = 1; i < argc; ++i) {
    const std::string bytes(argv[i]);
    zarn::core::OsString arg;
    if (zarn::core::is_valid_utf8(bytes)) arg.utf8 = bytes;
    arg.lossy = zarn::core::utf8_lossy(bytes);
    arg.path = std::filesystem::path(bytes);
    args.push_back(std::move(arg));
  }
  zarn::platform::exit_process(program_main(std::move(args)));
}
