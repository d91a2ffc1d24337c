// Compiled by cmake/clang-16.cmake before it tells libstdc++ that the compiler has
// conditionally trivial special members: each assertion holds only when constrained
// special members take part in triviality as C++20 requires.
#include <expected>
#include <string>
#include <type_traits>

template <class T>
struct Holder {
  Holder(const Holder&) requires std::is_trivially_copy_constructible_v<T>
  = default;
  Holder(const Holder&) {}
  ~Holder() requires std::is_trivially_destructible_v<T>
  = default;
  ~Holder() {}
  T value;
};

static_assert(std::is_trivially_copy_constructible_v<Holder<int>>);
static_assert(std::is_trivially_destructible_v<Holder<int>>);
static_assert(!std::is_trivially_copy_constructible_v<Holder<std::string>>);
static_assert(!std::is_trivially_destructible_v<Holder<std::string>>);

static_assert(std::is_trivially_copy_constructible_v<std::expected<int, int>>);
static_assert(std::is_trivially_destructible_v<std::expected<int, int>>);
static_assert(std::is_trivially_destructible_v<std::expected<void, int>>);
static_assert(!std::is_trivially_destructible_v<std::expected<std::string, int>>);
static_assert(!std::is_trivially_copy_constructible_v<std::expected<int, std::string>>);

int main() {
  std::expected<std::string, int> a = std::unexpected(1);
  std::expected<std::string, int> b = std::string("ok");
  a = b;
  return a.value() == "ok" ? 0 : 1;
}
