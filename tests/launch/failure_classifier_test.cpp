/*
 * Checks the rules that turn an engine's failure text into a failure class with a one-line
 * excerpt. The same kind of rule list is treated in two ways: validate_failure_patterns names the
 * first problem it meets, while classify_failure skips a rule it cannot use and goes on, ending
 * with a built-in out-of-memory rule. Classifications are compared as short strings made by
 * describe, and the last test has threads race for the built-in rule.
 */
#include "launch/failure_classifier.hpp"

#include "base/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace gpuz;
using launch::FailureClass;
using launch::FailurePattern;
using Rules = std::vector<FailurePattern>;

namespace {

// Gives class, rule id and excerpt, such as "oom mem [CUDA out of memory]". The brackets make an
// empty excerpt visible, which keeps "unknown any []" apart from "none".
std::string describe(const std::optional<FailureClassification>& c) {
  if (!c) return "none";
  return std::string(launch::failure_class_name(c->failure_class)) + " " + c->rule_id.value_or("(built-in)") + " [" +
         c->excerpt + "]";
}

// The ids r0, r1 and so on are distinct, so a long list does not fail for a duplicate id before
// its length is tested.
Rules numbered_rules(std::size_t n, const std::string& pattern) {
  Rules rules;
  for (std::size_t i = 0; i < n; ++i) rules.push_back({"r" + std::to_string(i), FailureClass::Unknown, pattern});
  return rules;
}

}  // namespace

// An id has 1 to 64 bytes and starts with a lower-case letter or a digit; dot, underscore and
// hyphen may follow but not lead.
TEST(FailurePatternId, LowerCaseAsciiWithSeparatorsAfterTheFirstByte) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},
      {"7", true},
      {"vllm.oom_v2-x", true},
      {"0-._", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"Oom", false},
      {"oOm", false},
      {"-a", false},
      {".a", false},
      {"_a", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a/b", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_failure_pattern_id(id), valid) << id;
}

// The count is checked before the rules, so 33 broken patterns give the count error. Within a rule
// the id comes before the length, and a duplicate is reported at its later index, 3 and not 0.
TEST(ValidateFailurePatterns, FirstProblemInRuleOrder) {
  const FailurePattern ok{"ok", FailureClass::Oom, "x"};
  struct Case {
    const char* what;
    Rules rules;
    std::optional<std::string> problem;
  };
  // For patterns that do not compile, the regex parser's own message is compared in full, so a
  // change in that library's wording fails these rows.
  const std::vector<Case> cases = {
      {"empty list", {}, std::nullopt},
      {"good rules", {ok, {"b", FailureClass::EngineArg, "(?i)unrecognized arguments?:"}}, std::nullopt},
      {"32 rules", numbered_rules(32, "x"), std::nullopt},
      {"33 rules", numbered_rules(33, "x"), "failurePatterns exceeds 32 entries"},
      {"33 rules, all broken", numbered_rules(33, "("), "failurePatterns exceeds 32 entries"},
      {"bad id", {ok, {"Bad", FailureClass::Oom, "x"}}, "failurePatterns[1] has an invalid id"},
      {"duplicate at 0 and 3",
       {ok, {"b", FailureClass::Oom, "x"}, {"c", FailureClass::Oom, "x"}, {"ok", FailureClass::Oom, "y"}},
       "failurePatterns[3] duplicates id ok"},
      {"id before length", {{"", FailureClass::Oom, ""}}, "failurePatterns[0] has an invalid id"},
      {"empty pattern", {ok, {"e", FailureClass::Oom, ""}}, "failurePatterns[1] has an invalid length"},
      {"512 bytes", {{"l", FailureClass::Oom, std::string(512, 'a')}}, std::nullopt},
      {"513 bytes", {{"l", FailureClass::Oom, std::string(513, 'a')}}, "failurePatterns[0] has an invalid length"},
      {"does not compile", {ok, {"p", FailureClass::Oom, "(unclosed"}},
       "failurePatterns[1] is invalid: missing ): (unclosed"},
      // Nested repetitions beyond the engine's own limit are refused by its parser.
      {"nested repetition", {{"big", FailureClass::Oom, "((((a{100}){100}){100}){100})"}},
       "failurePatterns[0] is invalid: invalid repetition size: {100}"},
      {"nested repetition of a class", {{"big", FailureClass::Oom, "(\\pL{1000}){1000}"}},
       "failurePatterns[0] is invalid: invalid repetition size: {1000}"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_failure_patterns(c.rules), c.problem) << c.what;
}

TEST(ValidateFailurePatterns, CompiledSizeIsBoundedToOneMebibyte) {
  // 200 Unicode letter classes repeated 100 times compile to far more than 1 MiB;
  // three of them compile.
  Rules big{{"big", FailureClass::Oom, "(?:\\pL{200}){100}"}};
  // The pattern text is far below 512 bytes, so the refusal comes from its expansion: 200 times
  // 100 is 20,000 copies of the class.
  auto problem = validate_failure_patterns(big);
  ASSERT_TRUE(problem);
  // Compares the prefix alone, which leaves the parser's stated reason open.
  EXPECT_EQ(problem->rfind("failurePatterns[0] is invalid: ", 0), 0u) << *problem;
  Rules small{{"small", FailureClass::Oom, "\\pL{3}"}};
  EXPECT_EQ(validate_failure_patterns(small), std::nullopt);
  // Classification skips the big rule and falls back to the built-in one.
  Rules both{big[0], {"next", FailureClass::ModelLoad, "weights"}};
  // The rule id next in the result shows that a skipped rule hands over to the following one in
  // the list.
  EXPECT_EQ(describe(classify_failure(both, "no weights found")), "model_load next [no weights found]");
}

// Case is ignored, but oom must stand as its own word: a bracket ends a word, while a letter or an
// underscore does not, so boom and oom_killer give nothing. GPU may stand between "of" and
// "memory", yet a doubled blank there is refused.
TEST(ClassifyFailure, BuiltInRuleFindsOutOfMemoryWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line one\nline two\n  CUDA out of memory. Tried to allocate 2 GiB\r\nline four",
       "oom (built-in) [CUDA out of memory. Tried to allocate 2 GiB]"},
      {"oom", "oom (built-in) [oom]"},
      {"killed: OOM", "oom (built-in) [killed: OOM]"},
      {"Out Of GPU Memory", "oom (built-in) [Out Of GPU Memory]"},
      {"out of  memory", "none"},
      {"java.lang.OutOfMemoryError", "none"},
      {"boom", "none"},
      {"rooms", "none"},
      {"oom_killer", "none"},
      {"(oom)", "oom (built-in) [(oom)]"},
      {"", "none"},
  };
  for (const auto& [text, outcome] : cases) EXPECT_EQ(describe(classify_failure({}, text)), outcome) << text;
}

// The first matching rule in list order wins, not the earliest match in the text. The memory words
// stand on the first line of both, so only rule order can make engine_arg win.
TEST(ClassifyFailure, RuleOrderDecidesThenTheBuiltInRule) {
  const FailurePattern engine_arg{"bad-args", FailureClass::EngineArg, "unrecognized arguments"};
  const FailurePattern memory{"mem", FailureClass::Oom, "memory"};
  const std::string both = "CUDA out of memory\nerror: unrecognized arguments: --foo";
  struct Case {
    const char* what;
    Rules rules;
    std::string text;
    std::string outcome;
  };
  // The matching rule sits at index 32, one past the 32 that are looked at; in the second list it
  // sits at index 31, the last that counts.
  Rules thirty_three = numbered_rules(32, "nothing-matches-this");
  thirty_three.push_back({"last", FailureClass::ImagePull, "pull access denied"});
  Rules thirty_two = numbered_rules(31, "nothing-matches-this");
  thirty_two.push_back({"last", FailureClass::ImagePull, "pull access denied"});
  // The text is searched as a whole, so ^ does not hold at the second line, and the excerpt is the
  // line of the match. In the leftmost row timeout is the first alternative, but timed out stands
  // earlier in the text and wins. A pattern that can match nothing, such as a*, classifies even an
  // empty text.
  const std::vector<Case> cases = {
      {"first rule wins over position and class", {engine_arg, memory}, both,
       "engine_arg bad-args [error: unrecognized arguments: --foo]"},
      {"order reversed", {memory, engine_arg}, both, "oom mem [CUDA out of memory]"},
      {"capitals in the pattern", {{"q", FailureClass::UnsupportedQuant, "UNSUPPORTED QUANTIZATION"}},
       "ValueError: unsupported quantization awq", "unsupported_quant q [ValueError: unsupported quantization awq]"},
      {"inline flags and groups", {{"d", FailureClass::DriverMismatch, "(?i)driver (?:version|too old)\\b"}},
       "CUDA driver version is insufficient", "driver_mismatch d [CUDA driver version is insufficient]"},
      {"rule that does not compile is skipped", {{"broken", FailureClass::Preflight, "(oops"}, engine_arg}, both,
       "engine_arg bad-args [error: unrecognized arguments: --foo]"},
      {"unusable ids and lengths are skipped",
       {{"Bad", FailureClass::Preflight, "memory"}, {"e", FailureClass::Preflight, ""},
        {"long", FailureClass::Preflight, std::string(513, 'x')}},
       "xxx out of memory", "oom (built-in) [xxx out of memory]"},
      {"33rd rule is not looked at", thirty_three, "pull access denied", "none"},
      {"32nd rule is", thirty_two, "pull access denied", "image_pull last [pull access denied]"},
      {"33rd rule ignored, built-in rule still applies", thirty_three, "pull access denied; OOM",
       "oom (built-in) [pull access denied; OOM]"},
      {"no rule matches and no memory words", {engine_arg}, "segfault", "none"},
      {"a rule matching the empty text", {{"any", FailureClass::Unknown, "a*"}}, "", "unknown any []"},
      {"a pattern matching nothing on an empty text", {engine_arg}, "", "none"},
      {"dot does not cross lines", {{"x", FailureClass::ModelLoad, "load.*weights"}}, "load\nweights", "none"},
      {"anchors hold at the text's ends only", {{"x", FailureClass::ModelLoad, "^weights"}}, "load\nweights", "none"},
      {"leftmost match", {{"x", FailureClass::BootTimeout, "timeout|timed out"}}, "a\nb timed out\nc timeout",
       "boot_timeout x [b timed out]"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(classify_failure(c.rules, c.text)), c.outcome) << c.what;
}

TEST(FailureExcerpt, TheMatchingLineTrimmedAndCutByCharacters) {
  const std::string long_line = std::string(400, 'a') + " out of memory " + std::string(585, 'b');
  // The 2 skips "x\n", and 420 lies among the b characters, since the words end at 415. The
  // excerpt still counts its 300 characters from the start of the line, not from the offset.
  EXPECT_EQ(failure_excerpt("x\n" + long_line + "\ny", 2 + 420), std::string(300, 'a'));
  // Three-byte characters: 300 of them, never a cut one.
  std::string wide;
  // 500 characters of three bytes make 1500 bytes. The limit of 300 characters falls at byte 900;
  // a limit in bytes would keep just 100 characters.
  for (int i = 0; i < 500; ++i) wide += "\xe2\x82\xac";  // U+20AC
  const std::string cut = failure_excerpt(wide, 30);
  EXPECT_EQ(cut.size(), 900u);
  EXPECT_EQ(cut, wide.substr(0, 900));
  struct Case {
    std::string text;
    std::size_t start;
    std::string excerpt;
  };
  // The offset may lie past the end, and one right after a final newline picks the empty line
  // there. The byte ff cannot occur in UTF-8 and is replaced by U+FFFD, which takes three bytes.
  const std::vector<Case> cases = {
      {"  whole text  ", 0, "whole text"},
      {"first\nsecond", 0, "first"},
      {"first\nsecond", 5, "first"},  // the newline itself ends the line before it
      {"first\nsecond", 6, "second"},
      {"first\n", 6, ""},
      {"a\r\n\t b \r\nc", 3, "b"},
      {"\xe3\x80\x80wide space\xc2\xa0\n", 0, "wide space"},  // U+3000 and U+00A0
      {"", 0, ""},
      {"short", 99, "short"},
      {"bad \xff byte", 0, "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_excerpt(c.text, c.start), c.excerpt) << c.text;
}

// The built-in rule is made on first use; sixteen first uses at once all get it.
TEST(ClassifyFailure, BuiltInRuleUnderSixteenRacingFirstUses) {
  constexpr int kThreads = 16;
  // Both counters are declared before the vector of threads that refer to them, so they are
  // destroyed after it.
  std::atomic<int> ready{0};
  std::atomic<int> right{0};
  std::vector<JoinableThread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The loop changes i while threads run, so it is captured by value; the counters are shared by
    // reference.
    auto started = JoinableThread::start([&, i] {
      ready.fetch_add(1);
      // All start together, so the first uses really race; bounded in case one
      // thread never comes.
      for (int spin = 0; ready.load() < kThreads && spin < 100000000; ++spin) {
      }
      // The number gives each thread its own text, so a result mixed up between threads would fail
      // the comparison.
      auto c = classify_failure({}, "worker " + std::to_string(i) + ": CUDA out of memory");
      // An absent rule id proves that the built-in rule answered. Success is counted here and
      // judged on the test's own thread after the joins, when the count is final.
      if (c && c->failure_class == FailureClass::Oom && !c->rule_id &&
          c->excerpt == "worker " + std::to_string(i) + ": CUDA out of memory")
        right.fetch_add(1);
    });
    ASSERT_TRUE(started) << started.error();
    threads.push_back(std::move(started).value());
  }
  for (auto& t : threads) EXPECT_EQ(t.join(), std::nullopt);
  EXPECT_EQ(right.load(), kThreads);
}
