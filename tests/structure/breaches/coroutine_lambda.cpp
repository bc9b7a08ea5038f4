// Lambdas and switches that GCC 12 compiles into a double destruction or a crash, and
// the ways around them.
awaitable<void> g(Text s, int n) {
  Text a = co_await [s]() -> awaitable<Text> { co_return s; }();
  co_await blocking([s] { return s.size(); });
  co_await with_timeout([=]() -> awaitable<void> { co_return; }(), limit);
  co_await [copy = s, &n]() -> awaitable<void> { co_return; }();
  auto l = [x = co_await fetch()]() { return x; };
  switch (co_await kind()) {
    case 1:
      co_return;
    default:
      break;
  }
  // Not breaches: a lambda named first, captures by reference or of this, a lambda
  // whose own body awaits, a switch on a named value or without a co_return, an
  // array subscript and an attribute in a statement that awaits.
  auto job = [s] { return s.size(); };
  co_await blocking(std::move(job));
  co_await [&s, this]() -> awaitable<void> { co_return; }();
  co_await run([&]() -> awaitable<int> { co_return n; });
  auto later = [s]() -> awaitable<void> { co_await use(s); };
  int k = co_await kind();
  switch (k) {
    case 1:
      co_return;
  }
  switch (co_await kind()) {
    case 1:
      break;
  }
  [[maybe_unused]] int first = co_await nth(items[0]);
}
