#pragma once

// Defines the members every move-only platform handle declares around its
// platform-specific `Impl`: construction from the implementation, moves and the
// destructor. Used in each platform's source, where `Impl` is complete.
#define ZARN_DEFINE_PLATFORM_HANDLE(Class)                             \
  Class::Class(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {} \
  Class::Class(Class&&) noexcept = default;                            \
  Class& Class::operator=(Class&&) noexcept = default;                 \
  Class::~Class() = default
