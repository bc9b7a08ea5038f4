// The request checks of "cmd:host_led": every form and every request-level error,
// in the order the checks run.
#include "modules/led.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::modules;

namespace {

// "" when the payload passes every check, else the display of the first error.
std::string first_error(const Json& payload) {
  auto r = parse_led_request(payload);
  // The empty string can stand for success because the refusals in the table below all carry a
  // text.
  return r ? std::string() : r.error().display();
}

// Compares full error texts, so a change in wording fails here just as a change in the order of
// the checks does.
TEST(LedRequest, ChecksRunInOrderWithTheirTexts) {
  const std::string intent_error = "bad payload: intent must be \"locate\", \"clear\" or \"effect\", got ";
  const std::string range = "bad payload: gpuIndices must contain between 1 and 32 GPUs";
  // Holds 0 to 32, which are 33 different valid indices, so only the length limit can refuse it.
  Json many = Json::array();
  for (int i = 0; i < 33; ++i) many.push_back(i);
  Json thirty_two = many;
  // Dropping the last element leaves 0 to 31, exactly the largest batch allowed.
  thirty_two.erase(thirty_two.size() - 1);
  // Rows with two faults fix the order of the checks. A bad colour "#" beside speed 101 reports
  // the colour. The list 1, -2, 1 reports the bad element, since -2 comes up before the repeated
  // 1. An empty object reports the missing index, not the missing intent.
  const struct {
    // Printed when a row fails, because the payload itself is not.
    const char* what;
    // The index rows sit on the edges of an unsigned 32-bit number: 4294967295 passes, 4294967296
    // and -1 do not. 1.0 is refused although it is whole, because it is a floating-point number in
    // the JSON. An "intent" key that is present but null already rules out the program form, even
    // beside "args".
    Json payload;
    // Empty where the payload must pass. Wrong types are not treated alike: a single text for
    // "colors" and a number for "direction" pass, while a null or text "brightness" is refused.
    // Null therefore does not count as an absent brightness.
    std::string error;
  } cases[] = {
      {"empty object", Json::object(), "bad payload: missing or invalid gpuIndex"},
      {"intent null with args", Json{{"intent", nullptr}, {"args", Json::array()}},
       "bad payload: missing or invalid gpuIndex"},
      {"index only", Json{{"gpuIndex", 0}}, intent_error + "None"},
      {"intent not a text", Json{{"gpuIndex", 0}, {"intent", 3}}, intent_error + "None"},
      {"capital intent", Json{{"gpuIndex", 0}, {"intent", "Locate"}}, intent_error + "Some(\"Locate\")"},
      {"intent with a quote", Json{{"gpuIndex", 0}, {"intent", "a\"b\\"}}, intent_error + "Some(\"a\\\"b\\\\\")"},
      {"index 2^32", Json{{"gpuIndex", 4294967296ull}, {"intent", "locate"}}, "bad payload: missing or invalid gpuIndex"},
      {"index 1.0", Json{{"gpuIndex", 1.0}, {"intent", "locate"}}, "bad payload: missing or invalid gpuIndex"},
      {"index -1", Json{{"gpuIndex", -1}, {"intent", "locate"}}, "bad payload: missing or invalid gpuIndex"},
      {"largest index", Json{{"gpuIndex", 4294967295ull}, {"intent", "locate"}}, ""},
      {"clear with a colour", Json{{"gpuIndex", 0}, {"intent", "clear"}, {"color", "ffffff"}},
       "bad payload: locate color is fixed to static 80%-white"},
      {"locate ignores effect keys", Json{{"gpuIndex", 0}, {"intent", "locate"}, {"speed", 500}}, ""},
      {"locate ignores args", Json{{"gpuIndex", 0}, {"intent", "locate"}, {"args", Json::array({"x y"})}}, ""},
      {"effect without effect", Json{{"gpuIndex", 0}, {"intent", "effect"}}, "bad payload: missing or invalid effect"},
      {"empty effect", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", ""}},
       "bad payload: missing or invalid effect"},
      {"upper-case colour", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"colors", {"ABCDEF"}}},
       ""},
      {"colour with #", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"colors", {"#abcdef"}}},
       "bad payload: invalid color: expected 6 hex digits without '#', got \"#abcdef\""},
      {"five digits", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"colors", {"abcde"}}},
       "bad payload: invalid color: expected 6 hex digits without '#', got \"abcde\""},
      {"trailing space", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"colors", {"abcdef "}}},
       "bad payload: invalid color: expected 6 hex digits without '#', got \"abcdef \""},
      {"colour not a text",
       Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"colors", Json::array({"ffffff", 5})}},
       "bad payload: effect colors must be hex strings"},
      {"colours as one text", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"colors", "zz"}}, ""},
      {"speed 100", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "x"}, {"speed", 100}}, ""},
      {"speed 101", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "x"}, {"speed", 101}},
       "bad payload: speed must be an integer from 0 to 100"},
      {"speed -1", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "x"}, {"speed", -1}},
       "bad payload: speed must be an integer from 0 to 100"},
      {"speed 50.5", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "x"}, {"speed", 50.5}},
       "bad payload: speed must be an integer from 0 to 100"},
      {"brightness null", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "x"}, {"brightness", nullptr}},
       "bad payload: brightness must be an integer from 0 to 100"},
      {"brightness text", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "x"}, {"brightness", "5"}},
       "bad payload: brightness must be an integer from 0 to 100"},
      {"direction Left", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "x"}, {"direction", "Left"}},
       "bad payload: direction must be \"left\" or \"right\", got \"Left\""},
      {"direction not a text", Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "x"}, {"direction", 1}}, ""},
      {"colour checked before speed",
       Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "x"}, {"colors", {"#"}}, {"speed", 101}},
       "bad payload: invalid color: expected 6 hex digits without '#', got \"#\""},
      {"batch without list", Json{{"intent", "effect_batch"}, {"gpuIndex", 0}},
       "bad payload: missing or invalid gpuIndices"},
      {"batch empty list", Json{{"intent", "effect_batch"}, {"gpuIndices", Json::array()}}, range},
      {"batch 33", Json{{"intent", "effect_batch"}, {"gpuIndices", many}, {"effect", "x"}}, range},
      {"batch 32", Json{{"intent", "effect_batch"}, {"gpuIndices", thirty_two}, {"effect", "x"}}, ""},
      {"batch duplicate", Json{{"intent", "effect_batch"}, {"gpuIndices", {1, 2, 1}}, {"effect", "x"}},
       "bad payload: gpuIndices must not contain duplicates"},
      {"batch bad element before repeat", Json{{"intent", "effect_batch"}, {"gpuIndices", {1, -2, 1}}, {"effect", "x"}},
       "bad payload: invalid GPU index in gpuIndices"},
      {"batch effect checked after the list", Json{{"intent", "effect_batch"}, {"gpuIndices", {1}}},
       "bad payload: missing or invalid effect"},
  };
  // EXPECT keeps going after a mismatch, so one run shows each row that fails.
  for (const auto& c : cases) EXPECT_EQ(first_error(c.payload), c.error) << c.what;
}

TEST(LedRequest, FormsAndTheParsedEffect) {
  // With "args" and no "intent" key the payload is taken as the program form, and no GPU index is
  // asked for.
  auto program = parse_led_request(Json{{"args", Json::array({"a"})}});
  ASSERT_TRUE(program.ok());
  EXPECT_TRUE(std::holds_alternative<LedProgramForm>(*program));

  // Speed 0 and brightness 100 are the two ends of the allowed range, and speed 0 must stay
  // distinct from a speed that was not given. Hex digits may mix cases: "Ff0080" becomes 0xff,
  // 0x00, 0x80.
  auto effect = parse_led_request(Json{{"gpuIndex", 3},
                                       {"intent", "effect"},
                                       {"effect", "breathing"},
                                       {"colors", {"Ff0080", "000001"}},
                                       {"speed", 0},
                                       {"brightness", 100},
                                       {"direction", "left"}});
  ASSERT_TRUE(effect.ok());
  // `std::get` throws if the variant holds another form, so this line checks the form as well.
  const auto& single = std::get<LedSingleForm>(*effect);
  EXPECT_EQ(single.gpu_index, 3u);
  // The single form's effect is optional, so it has to be tested before it is dereferenced below.
  ASSERT_TRUE(single.request);
  EXPECT_EQ(*single.request,
            (LedEffectRequest{"breathing", {{0xff, 0x00, 0x80}, {0, 0, 1}}, 0, 100, LedDirection::Left}));

  auto batch = parse_led_request(Json{{"intent", "effect_batch"}, {"gpuIndices", {4, 0}}, {"effect", "static"}});
  ASSERT_TRUE(batch.ok());
  const auto& b = std::get<LedBatchForm>(*batch);
  // The indices keep the order in which they were sent; they are not sorted.
  EXPECT_EQ(b.gpu_indices, (std::vector<std::uint32_t>{4, 0}));
  // Settings that were not sent stay unset and are not filled with defaults at this stage.
  EXPECT_EQ(b.request, (LedEffectRequest{"static", {}, {}, {}, {}}));
}

TEST(LedRequest, TargetsResolveThroughTheInventory) {
  std::vector<gpu::GpuInventoryEntry> inventory(3);
  inventory[0].index = 0;
  // The spaces and capitals are there to be removed: the identity below holds "nvidia h100".
  inventory[0].name = " NVIDIA H100 ";
  // The eight-digit domain is shortened to four and the hex letters become lower case, giving
  // "0000:3b:00.0".
  inventory[0].pci_bus_id = "00000000:3B:00.0";
  inventory[0].gpu_uuid = "GPU-AAA";
  inventory[1].index = 1;
  inventory[1].name = "MIG 1g.10gb";
  inventory[1].pci_bus_id = "00000000:3B:00.0";
  inventory[1].gpu_uuid = "MIG-BBB";
  inventory[1].gpu_uuid_kind = gpu::GpuUuidKind::Mig;
  // A MIG device is a slice of a physical GPU and shares its lights, so the target must carry the
  // parent's UUID, "gpu-aaa", and not "MIG-BBB".
  inventory[1].parent_gpu_uuid = "GPU-AAA";
  inventory[2].index = 2;
  inventory[2].name = "x";
  // The index itself is known here, so the lookup succeeds and only the bus id can cause the
  // refusal.
  inventory[2].pci_bus_id = "garbage";

  auto gpu0 = resolve_led_target(0, inventory);
  ASSERT_TRUE(gpu0.ok());
  EXPECT_EQ(gpu0->identity, (LedGpuIdentity{"0000:3b:00.0", "nvidia h100", "nvidia", "gpu-aaa"}));
  auto mig = resolve_led_target(1, inventory);
  ASSERT_TRUE(mig.ok());
  EXPECT_EQ(mig->identity.uuid, "gpu-aaa");
  EXPECT_EQ(mig->identity.pciBdf, "0000:3b:00.0");

  auto bad_bus = resolve_led_target(2, inventory);
  ASSERT_FALSE(bad_bus.ok());
  // There is no "bad payload" prefix, because the fault lies in the inventory and not in the
  // request; an unknown index below does get it.
  EXPECT_EQ(bad_bus.error().display(), "GPU 2 has no usable PCI bus id");
  auto unknown = resolve_led_target(9, inventory);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "bad payload: unknown GPU index 9");
}

}  // namespace
