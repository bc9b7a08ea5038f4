// A preprocessor directive is no expression: `new` in an include names a header,
// and the awaits after it are not its initializer. A new expression that awaits
// is still one.
#include <memory>
#if defined(__cpp_aligned_new) && \
    __has_include(<new>)
#define ALIGNED 1
#endif
#include <new>

namespace gpuz {

awaitable<Text> made(std::shared_ptr<Text> p) {
  Text got = co_await a();
  auto* kept = new Text(got);
  auto* n = new Text(co_await a());
  co_return got;
}

}  // namespace gpuz
