// Lambda temporaries that stand before the await of their statement, and throw
// and new expressions that await: GCC 12 destroys the captures twice, or reads
// the awaited value after freeing it; and the ways around them.
awaitable<Text> h(Text s, std::shared_ptr<Text> p, bool c) {
  Text j = join([s] { return s; }(), co_await a());
  Text k = join([t = s] { return t; }(), co_await a());
  Text l = join([s](auto x) { return s + x; }(1), co_await a());
  Text q = join([p] { return *p; }(), co_await a());
  Text r = join(std::function<Text()>([s] { return s; })(), co_await a());
  Text u = join(keep([s] { return s; }), co_await a());
  Text v = join([&] { return c; }(), [s] { return s; }(),
                co_await a());
  auto w = co_await twice([&]() -> awaitable<Text> { co_return s; }, [=] { return s; });
  if (c) throw Failure((co_await a()).s);
  auto* n = new Text(co_await a());
  auto* o = new (place) Text(std::move(co_await a()));
  // Not breaches: a lambda named first, a lambda temporary in a statement of its
  // own, captures by reference, a lambda whose own body awaits beside one that
  // copies, a lambda in a condition whose block awaits, a structured binding, a
  // throw and a new of a named value, an await of a new's result.
  auto named = [s] { return s; };
  Text x = join(named(), co_await a());
  Text y = [s] { return s; }();
  Text z = join([&s] { return s; }(), co_await a());
  run([s] { return s; }, [&]() -> awaitable<void> { co_await a(); });
  if (ok([s] { return s; }())) {
    co_await a();
  }
  for (const auto& [key, value] : co_await pairs()) {
    co_await use(key);
  }
  Text got = co_await a();
  if (!c) throw Failure(got.s);
  auto* t = new Text(got);
  co_await adopt(new Text(got));
  co_return got;
}
