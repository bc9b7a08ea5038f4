// The effect check every controller applies before anything reaches the card, the
// colour helper and the snapshot tag.
#include "rgb/controller.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::rgb;

namespace {

// After key and name come the smallest and largest number of colours, then whether speed,
// brightness and direction are taken. The second "static" entry is deliberately contradictory: it
// allows no colours, so a lookup that picked it would refuse the one-colour request below.
const std::vector<RgbEffectInfo> kEffects = {
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, true, false, false},
    {"gradient", "Gradient", 2, 8, false, true, false},
    {"rainbow", "Rainbow", 0, 0, true, false, true},
    {"wave", "Wave", 0, 3, true, true, true},
    {"static", "Second static", 0, 0, false, false, false},
};

// The form is compared for accepted requests only, so refused cases leave it at its default.
struct CheckCase {
  std::string name;
  LedEffectRequest request;
  std::string error;  // empty: accepted
  EffectParameterForm form = EffectParameterForm::None;
};

std::vector<Rgb> colours(std::size_t n) { return std::vector<Rgb>(n, Rgb{1, 2, 3}); }

// The cases fix the order of the checks: key, colour count, speed, brightness, direction, with the
// first failure reported. "off" with all three parameters complains about speed; "rainbow" with a
// brightness and no direction complains about brightness. Keys are case-sensitive, so "Static" is
// unknown. An effect must be given each parameter it takes and no other, and a speed of 0 counts
// as given. The count of 256 is capped at 255; cut to eight bits it would read as 0.
TEST(CheckEffectColors, AcceptsOrRefusesRequests) {
  const auto L = LedDirection::Left;
  const std::vector<CheckCase> cases = {
      {"an effect the controller does not list", {"Static", colours(1)}, "unsupported: unknown RGB effect Static"},
      {"the first entry with the key wins", {"static", colours(1)}, "", EffectParameterForm::None},
      {"too few colours", {"static", {}}, "unsupported: effect static expects 1..=1 colors, got 0"},
      {"too many colours", {"off", colours(1)}, "unsupported: effect off expects 0..=0 colors, got 1"},
      {"256 colours count as 255", {"gradient", colours(256), {}, 10}, "unsupported: effect gradient expects 2..=8 colors, got 255"},
      {"speed missing", {"breathing", colours(1)}, "unsupported: effect breathing requires parameter speed"},
      {"speed not accepted", {"static", colours(1), 50}, "unsupported: effect static does not accept parameter speed"},
      {"speed is checked first", {"off", {}, 1, 2, L}, "unsupported: effect off does not accept parameter speed"},
      {"brightness missing", {"gradient", colours(2)}, "unsupported: effect gradient requires parameter brightness"},
      {"brightness before direction", {"rainbow", {}, 5, 5}, "unsupported: effect rainbow does not accept parameter brightness"},
      {"direction missing", {"rainbow", {}, 100}, "unsupported: effect rainbow requires parameter direction"},
      {"direction not accepted", {"breathing", colours(1), 3, {}, L}, "unsupported: effect breathing does not accept parameter direction"},
      {"speed form", {"breathing", colours(1), 0}, "", EffectParameterForm::Speed},
      {"brightness form", {"gradient", colours(8), {}, 100}, "", EffectParameterForm::Brightness},
      {"speed and direction", {"rainbow", {}, 100, {}, L}, "", EffectParameterForm::SpeedDirection},
      {"all three", {"wave", {}, 1, 2, L}, "", EffectParameterForm::SpeedBrightnessDirection},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto r = check_effect_colors(tc.request, kEffects);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // An accepted request comes back whole, with its parameters repeated beside it and the form
      // naming which of them are present. Controllers choose by that form, so it has to agree with
      // the values.
      EXPECT_EQ(r->form, tc.form);
      EXPECT_EQ(r->request, tc.request);
      EXPECT_EQ(r->speed, tc.request.speed);
      EXPECT_EQ(r->brightness, tc.request.brightness);
      EXPECT_EQ(r->direction, tc.request.direction);
    } else {
      ASSERT_FALSE(r.ok());
      // Refusals share one kind, so the text alone tells them apart.
      EXPECT_EQ(r.error().kind(), RgbError::Kind::Unsupported);
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
}

// Direction alone, speed with brightness, and brightness with direction are needed by no effect in
// the table above, so this is where those three forms are covered.
TEST(EffectParameterForm, Names) {
  const std::pair<EffectParameterForm, const char*> cases[] = {
      {EffectParameterForm::None, "none"},
      {EffectParameterForm::Speed, "speed"},
      {EffectParameterForm::Brightness, "brightness"},
      {EffectParameterForm::Direction, "direction"},
      {EffectParameterForm::SpeedBrightness, "speed+brightness"},
      {EffectParameterForm::SpeedDirection, "speed+direction"},
      {EffectParameterForm::BrightnessDirection, "brightness+direction"},
      {EffectParameterForm::SpeedBrightnessDirection, "speed+brightness+direction"},
  };
  for (auto [form, name] : cases) {
    EXPECT_EQ(effect_parameter_form_name(form), name);
    // The name also ends the message a controller gives for a form it cannot handle, so renaming a
    // form changes that text too.
    EXPECT_EQ(unexpected_parameter_form("chase", form).message(),
              std::string("unsupported: effect chase has unexpected validated parameter form ") + name);
  }
}

// Red sits in the lowest byte: {0x11, 0x22, 0x33} packs to 0x00332211. Index 3 in a list of two
// gives the second colour, and an empty list gives 0 at any index, so callers with more zones than
// colours need no bounds check.
TEST(ColorAt, RepeatsTheLastColourAndIsBlackWithoutColours) {
  const std::vector<Rgb> two = {{0x11, 0x22, 0x33}, {0xAA, 0xBB, 0xCC}};
  const std::tuple<std::vector<Rgb>, std::size_t, std::uint32_t> cases[] = {
      {two, 0, 0x00332211}, {two, 1, 0x00CCBBAA}, {two, 3, 0x00CCBBAA}, {{}, 0, 0}, {{}, 5, 0},
  };
  for (const auto& [colors, i, want] : cases) EXPECT_EQ(color_at(colors, i), want) << i;
  const std::uint32_t c = color_at(two, 0);
  EXPECT_EQ(red_of(c), 0x11);
  EXPECT_EQ(green_of(c), 0x22);
  EXPECT_EQ(blue_of(c), 0x33);
}

// A snapshot is the controller's tag byte followed by its state, and the check returns the state
// without the tag. A tag with nothing behind it passes and yields an empty state; the length is
// left for the controller to judge. An empty snapshot has no tag to compare and is refused with
// the same text as a foreign one.
TEST(SnapshotTag, ForeignOrEmptySnapshotsAreRefused) {
  const std::vector<std::uint8_t> state = {1, 2, 3};
  const auto s = snapshot_with_tag(0xE0, state);
  EXPECT_EQ(s, (std::vector<std::uint8_t>{0xE0, 1, 2, 3}));
  auto ok = check_snapshot_tag(s, 0xE0);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(ok->begin(), ok->end()), state);
  const auto tag_only = check_snapshot_tag(snapshot_with_tag(0x33, {}), 0x33);
  ASSERT_TRUE(tag_only.ok());
  EXPECT_TRUE(tag_only->empty());
  // The second snapshot starts with 0xA0 where 0xE0 is wanted.
  for (const std::vector<std::uint8_t>& bad : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0xA0, 1}}) {
    const auto r = check_snapshot_tag(bad, 0xE0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unsupported: restore called with a snapshot from a different controller");
  }
}

// message() puts the prefix of the error kind before the text, while detail() returns the text
// alone, so a caller that wraps an error can avoid a doubled prefix.
TEST(RgbError, DisplayTexts) {
  EXPECT_EQ(RgbError::no_controller("0000:01:00.0: x").message(), "no controllable RGB controller for 0000:01:00.0: x");
  EXPECT_EQ(RgbError::i2c("open /dev/i2c-3: x").message(), "i2c error: open /dev/i2c-3: x");
  EXPECT_EQ(RgbError::invalid_color("y").message(), "invalid color: y");
  EXPECT_EQ(RgbError::unsupported("z").message(), "unsupported: z");
  EXPECT_EQ(RgbError::unsupported("z").detail(), "z");
}

}  // namespace
