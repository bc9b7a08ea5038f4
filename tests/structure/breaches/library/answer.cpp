// Outside answers parsed with no nesting limit.
auto j = nlohmann::json::parse(body, nullptr, false);
auto k = Json::parse(line);
// The record parser itself is the way: json::parse(body) is fine.
auto r = json::parse(body);
