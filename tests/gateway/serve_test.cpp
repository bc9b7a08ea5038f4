#include "gateway/serve.hpp"

#include "base/sync.hpp"
#include "base/task_group.hpp"
#include "support/co_test.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gpuz::gateway {
namespace {

TEST(Admission, NeverQueuesAndWarnsAtPowersOfTwo) {
  ListenerAdmission admission;
  admission.max_connections = 1;
  admission.counters = std::make_shared<ListenerCounters>();
  admission.semaphore = Semaphore::make(1);
  test::LogCapture logs("warn");
  auto held = admit_connection(admission, "model_transfer");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(admission.counters->active_connections.load(), 1u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(admit_connection(admission, "model_transfer").has_value());
  EXPECT_EQ(admission.counters->rejected_connections.load(), 4u);
  EXPECT_EQ(admission.counters->active_connections.load(), 1u);
  EXPECT_EQ(logs.count({"listener saturated; connection rejected", "listener=model_transfer", "max_connections=1"}),
            3u)
      << logs.text();
  for (int n : {1, 2, 4}) EXPECT_EQ(logs.count({"rejected_connections=" + std::to_string(n)}), 1u) << n;
  EXPECT_EQ(logs.count({"rejected_connections=3"}), 0u);

  // A moved permit still counts once; dropping it frees the slot.
  auto moved = std::move(held);
  held.reset();
  EXPECT_EQ(admission.counters->active_connections.load(), 1u);
  moved.reset();
  EXPECT_EQ(admission.counters->active_connections.load(), 0u);
  auto next = admit_connection(admission, "model_transfer");
  EXPECT_TRUE(next.has_value());
  EXPECT_EQ(admission.counters->active_connections.load(), 1u);
}

TEST(Admission, OneAddressHoldsAtMostItsShare) {
  for (auto [limit, share] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {3, 1}, {64, 16}, {256, 64}})
    EXPECT_EQ(per_source_limit(limit), share) << limit;

  ListenerAdmission admission;
  admission.max_connections = 8;
  admission.counters = std::make_shared<ListenerCounters>();
  admission.semaphore = Semaphore::make(8);
  admission.sources = std::make_shared<SourceShares>();
  admission.per_source_limit = per_source_limit(8);
  test::LogCapture logs("warn");
  std::vector<ConnectionPermit> held;
  for (int i = 0; i < 2; ++i) {
    auto p = admit_connection(admission, "data_gateway", "10.0.0.9");
    ASSERT_TRUE(p.has_value()) << i;
    held.push_back(std::move(*p));
  }
  // The third from that address is refused as a full listener's would be, and
  // the warning names the address.
  EXPECT_FALSE(admit_connection(admission, "data_gateway", "10.0.0.9").has_value());
  EXPECT_EQ(admission.counters->rejected_connections.load(), 1u);
  EXPECT_EQ(logs.count({"listener saturated; connection rejected", "listener=data_gateway", "address=10.0.0.9"}), 1u)
      << logs.text();
  // Other addresses, and connections whose address is unknown, still get in.
  auto other = admit_connection(admission, "data_gateway", "10.0.0.10");
  EXPECT_TRUE(other.has_value());
  auto unknown = admit_connection(admission, "data_gateway", "");
  EXPECT_TRUE(unknown.has_value());
  EXPECT_EQ(admission.counters->active_connections.load(), 4u);
  EXPECT_EQ(admission.sources->held("10.0.0.9"), 2u);
  // A refused share takes no permit: six left for the rest of the LAN.
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*admit_connection(admission, "data_gateway", fmt::format("10.1.0.{}", i))));
  EXPECT_FALSE(admit_connection(admission, "data_gateway", "10.2.0.1").has_value());  // all eight taken
  // A connection that ends gives its address's share back with its permit.
  held.erase(held.begin());
  EXPECT_EQ(admission.sources->held("10.0.0.9"), 1u);
  EXPECT_TRUE(admit_connection(admission, "data_gateway", "10.0.0.9").has_value());
  EXPECT_EQ(admission.sources->held("10.0.0.9"), 1u);  // the temporary one went again
}

// Connections still opening (idle sockets among them) from four networks leave
// room for a fifth, and for connections that proved who sends them: a quarter of
// the permits is theirs alone. (Without a list of connections still opening, a
// full listener refuses rather than ends one.)
TEST(Admission, ConnectionsStillOpeningLeaveRoomForTheRest) {
  struct Row {
    std::uint64_t max;
    std::uint64_t opening;
    std::uint64_t per_source;
  };
  for (auto row : std::vector<Row>{{256, 192, 32}, {64, 48, 8}, {8, 6, 1}, {2, 2, 1}, {1, 1, 1}}) {
    EXPECT_EQ(opening_limit(row.max), row.opening) << row.max;
    EXPECT_EQ(per_source_opening_limit(row.max), row.per_source) << row.max;
  }

  ListenerAdmission admission;
  admission.max_connections = 64;
  admission.counters = std::make_shared<ListenerCounters>();
  admission.semaphore = Semaphore::make(64);
  admission.sources = std::make_shared<SourceShares>();
  admission.per_source_limit = per_source_limit(64);
  admission.opening = Semaphore::make(opening_limit(64));
  admission.opening_sources = std::make_shared<SourceShares>(SourceShares::Counted::per_network);
  admission.per_source_opening_limit = per_source_opening_limit(64);
  std::vector<ConnectionPermit> idle;
  for (int a = 2; a <= 5; ++a) {
    const auto from = fmt::format("127.0.{}.1", a);
    for (int i = 0; i < 16; ++i) {
      if (auto p = admit_connection(admission, "model_transfer", from)) idle.push_back(std::move(*p));
    }
    EXPECT_EQ(admission.opening_sources->held(from), 8u) << from;
  }
  EXPECT_EQ(idle.size(), 32u);
  EXPECT_EQ(admission.counters->rejected_connections.load(), 32u);
  // A fifth network gets in, and once its connection proved who sends it, it no
  // longer counts among those still opening, nor against its address's share; its
  // permit it keeps.
  auto caller = admit_connection(admission, "model_transfer", "127.0.0.6");
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(admission.opening_sources->held("127.0.0.6"), 1u);
  EXPECT_EQ(admission.sources->held("127.0.0.6"), 1u);
  EXPECT_TRUE(caller->request_came(true));
  EXPECT_EQ(admission.opening_sources->held("127.0.0.6"), 0u);
  EXPECT_EQ(admission.sources->held("127.0.0.6"), 0u);
  EXPECT_EQ(admission.opening->available(), 16u);

  // However many networks try, connections still opening never take the last
  // quarter of the permits: it stays for connections that proved who sends them.
  for (int a = 10; a < 40; ++a) {
    if (auto p = admit_connection(admission, "model_transfer", fmt::format("127.1.{}.1", a))) idle.push_back(std::move(*p));
  }
  EXPECT_EQ(admission.opening->available(), 0u);
  EXPECT_EQ(admission.semaphore->available(), 64u - 48u - 1u);
  EXPECT_FALSE(admit_connection(admission, "model_transfer", "127.0.0.7").has_value());
  // A connection that ends while still opening gives back both of its places.
  idle.pop_back();
  EXPECT_EQ(admission.opening->available(), 1u);
  EXPECT_TRUE(admit_connection(admission, "model_transfer", "127.0.0.7").has_value());
}

// An admission as a listener has it, with pieces of its own: shares per address,
// places for connections still opening and their shares per network, and the list
// of those a full listener ends to make room.
ListenerAdmission listener_admission(std::uint64_t max) {
  ListenerShared shared{std::make_shared<ListenerCounters>(),
                        Semaphore::make(max),
                        std::make_shared<SourceShares>(SourceShares::Counted::per_address),
                        Semaphore::make(opening_limit(max)),
                        std::make_shared<SourceShares>(SourceShares::Counted::per_network),
                        std::make_shared<OpeningConnections>()};
  return admission_for(shared, max);
}

// A connection admitted before the newcomer: its address, and whether it proved
// who sends it.
struct Before {
  std::string from;
  bool proved = false;
};

// `per_address` connections from each of `addresses`.
std::vector<Before> from_each(std::vector<std::string> addresses, int per_address, bool proved) {
  std::vector<Before> out;
  for (const auto& a : addresses)
    for (int i = 0; i < per_address; ++i) out.push_back({a, proved});
  return out;
}

std::vector<Before> operator+(std::vector<Before> a, const std::vector<Before>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Which connection a newcomer costs, on a listener of 16 unless a row says
// otherwise (an address holds at most 4, those still opening at most 12, and 2 of
// those from one network: an IPv4 /24, an IPv6 /64; text that is no address counts
// as itself). On a listener of 64: 16, 48 and 8.
TEST(Admission, AFullListenerEndsTheQuietestConnectionStillOpening) {
  struct Row {
    const char* name;
    std::vector<Before> before;      // admitted in this order: the first is quiet longest
    std::vector<std::size_t> spoke;  // then these send requests that prove nothing, in this order
    std::string from;                // the newcomer's address
    bool admitted;
    std::optional<std::size_t> ended;  // which of `before` goes for it
    std::uint64_t max = 16;            // the listener's limit
  };
  // Addresses of as many networks.
  const std::vector<std::string> six = {"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1", "10.0.5.1", "10.0.6.1"};
  const std::vector<std::string> four = {"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1"};
  const std::vector<std::string> five = {"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1", "10.0.5.1"};
  // Two addresses of each of five networks.
  const std::vector<std::string> five_by_two = {"10.0.1.1", "10.0.1.2", "10.0.2.1", "10.0.2.2", "10.0.3.1",
                                                "10.0.3.2", "10.0.4.1", "10.0.4.2", "10.0.5.1", "10.0.5.2"};
  // Five networks besides the caller's, 10.1.0.0/24 to 10.5.0.0/24.
  const std::vector<std::string> five_networks = {"10.1.0.1", "10.2.0.1", "10.3.0.1", "10.4.0.1", "10.5.0.1"};
  // A caller of 10.8.0.0/24 that has not spoken, then one host of its network
  // holding every other place of that network among those still opening.
  const auto neighbour_busy = from_each({"10.8.0.1"}, 1, false) + from_each({"10.8.0.2"}, 7, false);
  const std::vector<Row> rows = {
      {"room left: nothing goes", from_each({"a", "b"}, 1, false), {}, "c", true, std::nullopt},
      {"an address at its share of those opening loses its own quietest, not another's",
       from_each({"b"}, 1, false) + from_each({"a"}, 2, false), {}, "a", true, 1},
      {"a request puts a connection last in line", from_each({"b"}, 1, false) + from_each({"a"}, 2, false), {1}, "a",
       true, 2},
      {"places of those opening full: the quietest of any address goes", from_each(six, 2, false), {}, "z", true, 0},
      {"quiet counts from the last request", from_each(six, 2, false), {0, 2}, "z", true, 1},
      {"a listener full of callers that proved who they are refuses", from_each(four, 4, true), {}, "z", false,
       std::nullopt},
      {"a listener full beside callers that proved it ends one still opening",
       from_each({"a", "b", "c"}, 4, true) + from_each({"d", "e", "f", "g"}, 1, false), {}, "z", true, 12},
      // Callers that proved who they are hold no share of their address: the
      // controller relays many requests at once from one address.
      {"an address whose callers all proved who they are still gets in", from_each({"a"}, 4, true), {}, "a", true,
       std::nullopt},
      {"an address beside its callers that proved it loses its own quietest still opening",
       from_each({"b"}, 1, false) + from_each({"a"}, 3, true) + from_each({"a"}, 2, false), {}, "a", true, 4},
      {"an unknown address ends the quietest of any", from_each(six, 2, false), {}, "", true, 0},
      // A caller alone on its address has its first request before it can go, however
      // many newcomers from the addresses that hold most came after it.
      {"one that has not spoken yet, from an address holding fewer, is passed over",
       from_each({"caller"}, 1, false) + from_each(five, 2, false) + from_each({"g"}, 1, false), {}, "z", true, 1},
      {"one that spoke goes by its last request, whatever its address holds",
       from_each({"caller"}, 1, false) + from_each(five, 2, false) + from_each({"g"}, 1, false),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "z", true, 0},
      // Places among those still opening are counted per network: a flood over many
      // addresses of its network, one connection each, holds no shelter a caller
      // from another network lacks.
      {"addresses of one network share its places: its quietest goes",
       from_each({"10.0.0.1", "b", "10.0.0.2"}, 1, false), {}, "10.0.0.3", true, 0},
      {"an IPv6 /64 is one network", from_each({"2001:db8:0:1::5", "b", "2001:db8:0:1:ffff::9"}, 1, false), {},
       "2001:db8:0:1::7", true, 0},
      {"an IPv4-mapped address counts as its IPv4 address", from_each({"10.0.0.1", "b", "::ffff:10.0.0.2"}, 1, false),
       {}, "::ffff:10.0.0.3", true, 0},
      {"the next /64 is another network", from_each({"2001:db8:0:1::5", "2001:db8:0:1::6"}, 1, false), {},
       "2001:db8:0:2::5", true, std::nullopt},
      {"a caller is passed over beside a flood over many addresses of other networks",
       from_each({"10.9.9.9"}, 1, false) + from_each(five_by_two, 1, false) + from_each({"10.0.6.1"}, 1, false), {},
       "10.0.7.1", true, 1},
      // One host of a caller's own network, with one address, costs only itself: the
      // address that holds the most places of a full network loses its quietest.
      {"a busy address that comes back loses its own, not a quiet neighbour's", neighbour_busy, {}, "10.8.0.2", true, 1,
       64},
      {"a third address of the network ends the busy address's quietest", neighbour_busy, {}, "10.8.0.3", true, 1, 64},
      {"the busy address loses its own even when each of them spoke after the neighbour", neighbour_busy,
       {1, 2, 3, 4, 5, 6, 7}, "10.8.0.2", true, 1, 64},
      {"a neighbour that spoke is no worse off", neighbour_busy, {0}, "10.8.0.2", true, 1, 64},
      {"addresses holding as many of a full network lose the quietest among them",
       from_each({"10.8.0.1", "10.8.0.2"}, 4, false), {}, "10.8.0.3", true, 0, 64},
      {"an address alone in its full network loses its own quietest", from_each({"10.8.0.2"}, 8, false), {}, "10.8.0.2",
       true, 0, 64},
      // With every place of those still opening held, a quiet connection of the
      // network that holds most is passed over while its address holds fewer than
      // the busiest address of its network.
      {"a quiet caller beside a busy neighbour is passed over when the listener is full",
       neighbour_busy + from_each(five_networks, 8, false), {}, "10.20.0.1", true, 1, 64},
      {"a caller that spoke goes by its last request beside a busy neighbour",
       neighbour_busy + from_each(five_networks, 8, false), {0}, "10.20.0.1", true, 1, 64},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto admission = listener_admission(row.max);
    std::vector<ConnectionPermit> held;
    std::size_t still_opening = 0;
    for (const auto& b : row.before) {
      auto p = admit_connection(admission, "data_gateway", b.from);
      ASSERT_TRUE(p.has_value()) << b.from;
      if (b.proved) {
        EXPECT_TRUE(p->request_came(true));
      }
      still_opening += b.proved ? 0 : 1;
      held.push_back(std::move(*p));
    }
    for (std::size_t i : row.spoke) EXPECT_TRUE(held[i].request_came(false));
    ASSERT_EQ(admission.counters->rejected_connections.load(), 0u);

    test::LogCapture logs("warn");
    auto newcomer = admit_connection(admission, "data_gateway", row.from);
    EXPECT_EQ(newcomer.has_value(), row.admitted);
    const std::uint64_t active = row.before.size() - (row.ended ? 1 : 0) + (row.admitted ? 1 : 0);
    EXPECT_EQ(admission.counters->active_connections.load(), active);
    EXPECT_EQ(admission.semaphore->available(), row.max - active);
    still_opening = still_opening - (row.ended ? 1 : 0) + (row.admitted ? 1 : 0);
    EXPECT_EQ(admission.opening->available(), opening_limit(row.max) - still_opening);
    EXPECT_EQ(admission.opening_connections->size(), still_opening);
    // One connection refused or ended is counted, and named in the warning.
    const bool lost_one = row.ended.has_value() || !row.admitted;
    EXPECT_EQ(admission.counters->rejected_connections.load(), lost_one ? 1u : 0u);
    if (lost_one) {
      const std::string& address = row.ended ? row.before[*row.ended].from : row.from;
      EXPECT_EQ(logs.count({"listener saturated; connection rejected", "rejected_connections=1"}), 1u) << logs.text();
      if (!address.empty()) {
        EXPECT_EQ(logs.count({"address=" + address}), 1u) << logs.text();
      }
    }
    // The connection ended serves nothing more; every other one goes on.
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].request_came(false), row.ended != i) << i;
  }
}

// The busiest address of a network is known as its places go as well as come:
// once the address that held most gives places back, another may be the busiest.
TEST(Admission, ANetworksBusiestAddressFollowsItsPlacesDown) {
  struct Step {
    std::string from;
    bool take;  // false: one of its places goes
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t busiest;
  };
  const auto times = [](const std::string& from, bool take, int n) { return std::vector<Step>(n, Step{from, take}); };
  const auto joined = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Row> rows = {
      {"the busiest address alone gives one back",
       joined(joined(times("10.8.0.2", true, 3), times("10.8.0.1", true, 1)), times("10.8.0.2", false, 1)),
       2},
      {"one of two busiest addresses gives one back",
       joined(joined(times("10.8.0.2", true, 3), times("10.8.0.1", true, 3)), times("10.8.0.2", false, 1)),
       3},
      {"the busiest address gives every place back",
       joined(joined(times("10.8.0.2", true, 3), times("10.8.0.1", true, 1)), times("10.8.0.2", false, 3)),
       1},
      {"the network gives every place back", joined(times("10.8.0.2", true, 2), times("10.8.0.2", false, 2)), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto shares = std::make_shared<SourceShares>(SourceShares::Counted::per_network);
    std::vector<SourceShares::Share> held;
    for (const auto& step : row.steps) {
      if (step.take) {
        auto share = SourceShares::try_take(shares, step.from, 100);
        ASSERT_TRUE(share.has_value());
        held.push_back(std::move(*share));
        continue;
      }
      auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.address() == step.from; });
      ASSERT_NE(it, held.end());
      held.erase(it);
    }
    EXPECT_EQ(shares->standing("10.8.0.0/24", "10.8.0.1").busiest_address, row.busiest);
  }

  // On a listener of 64 (eight places of those still opening per network): the
  // address that held most of a full network gives places back, a third address
  // fills the network again and is its busiest now, so a newcomer of the network
  // ends the third address's quietest (with the old busiest count kept, no address
  // was as busy, and the newcomer was refused).
  auto admission = listener_admission(64);
  std::vector<std::optional<ConnectionPermit>> held;
  const auto admit = [&](const std::string& from) {
    held.push_back(admit_connection(admission, "model_transfer", from));
    EXPECT_TRUE(held.back().has_value()) << from;
  };
  for (int i = 0; i < 6; ++i) admit("10.8.0.2");  // 0 to 5
  for (int i = 0; i < 2; ++i) admit("10.8.0.1");  // 6 and 7
  for (int i = 0; i < 4; ++i) held[i].reset();
  for (int i = 0; i < 4; ++i) admit("10.8.0.3");  // 8 to 11
  ASSERT_EQ(admission.opening_sources->held("10.8.0.9"), 8u);
  EXPECT_EQ(admission.opening_sources->standing("10.8.0.0/24", "10.8.0.3").busiest_address, 4u);
  auto newcomer = admit_connection(admission, "model_transfer", "10.8.0.2");
  ASSERT_TRUE(newcomer.has_value());
  for (std::size_t i = 4; i < held.size(); ++i) EXPECT_EQ(held[i]->request_came(false), i != 8) << i;
}

// The connection ended to make room ends at once: its task is aborted, whether it
// was known when admission ended it or only later. Its places went to the newcomer
// already, so the end of its task gives back nothing twice. A connection that
// proved who sends it is left alone.
TEST(Admission, AConnectionEndedToMakeRoomHasItsTaskAborted) {
  auto admission = listener_admission(1);
  TaskGroup group;
  // A served connection: it holds its permit until released, and notes whether it
  // was released (an aborted one never is).
  struct Held {
    Signal release;
    std::atomic<bool> released{false};
  };
  auto hold = [](ConnectionPermit, std::shared_ptr<Held> held) -> awaitable<void> {
    co_await held->release.wait();
    held->released = true;
  };

  auto first = admit_connection(admission, "model_transfer", "10.0.0.1");
  ASSERT_TRUE(first.has_value());
  auto first_task = first->task();
  const auto first_state = std::make_shared<Held>();
  const TaskHandle first_held = group.spawn("first", hold(std::move(*first), first_state));
  first_task.is(first_held);
  auto second = admit_connection(admission, "model_transfer", "10.0.0.2");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(test::finishes(first_held));
  EXPECT_FALSE(first_state->released) << "ended otherwise than by its abort";
  EXPECT_EQ(admission.counters->active_connections.load(), 1u);
  EXPECT_EQ(admission.semaphore->available(), 0u);

  // Ended before its task is known: the task is aborted as soon as it is.
  auto second_task = second->task();
  auto third = admit_connection(admission, "model_transfer", "10.0.0.3");
  ASSERT_TRUE(third.has_value());
  const auto second_state = std::make_shared<Held>();
  const TaskHandle second_held = group.spawn("second", hold(std::move(*second), second_state));
  second_task.is(second_held);
  EXPECT_TRUE(test::finishes(second_held));
  EXPECT_FALSE(second_state->released) << "ended otherwise than by its abort";
  EXPECT_EQ(admission.counters->active_connections.load(), 1u);

  // Proved: a newcomer is refused and the task goes on.
  ASSERT_TRUE(third->request_came(true));
  auto third_task = third->task();
  const auto third_state = std::make_shared<Held>();
  const TaskHandle third_held = group.spawn("third", hold(std::move(*third), third_state));
  third_task.is(third_held);
  EXPECT_FALSE(admit_connection(admission, "model_transfer", "10.0.0.4").has_value());
  // Released, it ends on its own: the refused newcomer did not abort it.
  third_state->release.raise();
  EXPECT_TRUE(test::finishes(third_held));
  EXPECT_TRUE(third_state->released) << "the connection that proved who sends it was aborted";
  EXPECT_EQ(admission.counters->rejected_connections.load(), 3u);
  block_on(group.close());
  EXPECT_EQ(admission.counters->active_connections.load(), 0u);
  EXPECT_EQ(admission.semaphore->available(), 1u);
  EXPECT_EQ(admission.opening->available(), 1u);
}

TEST(PeerAddress, OfAConnectedSocketAndOfNone) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept(l, nullptr, nullptr);
  EXPECT_EQ(peer_address(s), "127.0.0.1");
  EXPECT_EQ(peer_address(l), "");  // not connected
  ::close(s);
  ::close(c);
  ::close(l);
}

TEST(TrafficClass, ErrorOnlyWhenBothOptionsFail) {
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_FALSE(set_socket_traffic_class(tcp, true).has_value());
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(tcp, IPPROTO_IP, IP_TOS, &value, &len), 0);
  EXPECT_EQ(value, 0x20);
  ASSERT_EQ(::getsockopt(tcp, SOL_SOCKET, SO_PRIORITY, &value, &len), 0);
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(set_socket_traffic_class(tcp, false).has_value());
  ASSERT_EQ(::getsockopt(tcp, IPPROTO_IP, IP_TOS, &value, &len), 0);
  EXPECT_EQ(value, 0x88);
  ASSERT_EQ(::getsockopt(tcp, SOL_SOCKET, SO_PRIORITY, &value, &len), 0);
  EXPECT_EQ(value, 6);
  ::close(tcp);

  // A Unix socket takes the priority but has no type of service: no error.
  int unix_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(unix_socket, 0);
  EXPECT_FALSE(set_socket_traffic_class(unix_socket, true).has_value());
  ::close(unix_socket);

  // Not a socket at all: both fail, and the error says so.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto error = set_socket_traffic_class(pipe_fds[0], true);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->value(), ENOTSOCK);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace gpuz::gateway
