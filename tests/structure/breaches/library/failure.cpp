// An error built with parentheses, which only GCC accepts for an aggregate.
Result<int, std::string> parse() { return Err(std::string("bad")); }
co_return gpuz::Err (fmt::format("no {}", what));
// The deduction guide and braces are the ways: Err(E) -> Err<E> and Err{e}.
template <class E>
Err(E) -> Err<E>;
Result<int, std::string> other() { return Err{std::string("bad")}; }
WorkerErr(x); make_Err(y);
