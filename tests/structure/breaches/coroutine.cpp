// Awaits that GCC 12 compiles into a double destruction, and the ways around them.
awaitable<void> f(bool c) {
  Text t = c ? co_await a() : co_await b();
  Text u = c
               ? co_await a()
               : other;
  Text v = co_await (c ? a() : b());
  Pair p{co_await a(), Text("b")};
  Single s = {
      make(co_await a()),
  };
  co_return Single{co_await a()};
  // Not breaches: an if, a named value, a conditional outside the statement, in a
  // lambda's body of its own, a block after a trailing return type, a conditional
  // in a comment (c ? co_await a() : b) or a text "? {co_await}".
  std::optional<Text> w;
  if (c) w.emplace(co_await a());
  else w.emplace(co_await b());
  const char* mode = c ? "x" : "y";
  Text x = co_await a(mode);
  auto body = [&]() -> awaitable<void> { co_await a(); };
  co_await run([&]() -> awaitable<int> { co_return c ? 1 : 2; });
  auto texts = std::vector<Text>{Text("q")};
  co_await g([&] { return c ? 1 : 2; });
}
