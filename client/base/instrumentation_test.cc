/*
 * Tests the logger, starting with the secret scanner. It is run on hand-picked cases, checked
 * against a regular-expression reference on random texts, on a one-mebibyte value, and on bytes
 * that hold zeros. A fixture then gives every test a fresh logger with a recording provider to
 * check the line prefix, long messages, per-file levels and glob matching, and the level a log
 * site keeps from its first run. The same fixture covers the fallback to standard error when the
 * provider throws or is dropped, the warnings after Cleanup, and logging from several threads
 * while levels change.
 */
#include "client/base/instrumentation.h"

#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/logging.h"
#include "client/base/testing/recording_instrumentation_provider.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace {

using ::testing::HasSubstr;
using testing::RecordingInstrumentationProvider;

// Masks through the char* form, so scanning stops at the first zero byte; the parameter is a copy,
// so the caller's text is untouched.
std::string Scrub(std::string text) {
  Instrumentation::ScrubSecrets(text.data());
  return text;
}

// A fresh logger with a recording provider for every test.
class LoggerTest : public ::testing::Test {
 protected:
  // Cleanup comes first so each test starts from a new instance with the default level and no
  // per-file entries left by an earlier test.
  void SetUp() override {
    Instrumentation::Cleanup();
    Instrumentation::Initialize(provider_);
  }
  // Re-creating the logger with a null provider lets later code log to standard error instead of
  // hitting the used-after-Cleanup warning.
  void TearDown() override {
    Instrumentation::Cleanup();
    Instrumentation::Initialize(nullptr);
  }

  // The same id the logger writes between the brackets of every prefix.
  std::string Tid() const { return std::to_string(CurrentThreadId()); }

  // The logger holds this provider only weakly, so resetting this pointer is what sends lines back
  // to standard error.
  std::shared_ptr<RecordingInstrumentationProvider> provider_ =
      std::make_shared<RecordingInstrumentationProvider>();
};

// --- Masking
// ------------------------------------------------------------------

struct MaskCase {
  const char* input;
  const char* expected;
};

class MaskingTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskingTest, MasksValueKeepingLength) {
  // In the JSON cases a quoted value counts from after the opening quote, so `a\"b` is four bytes
  // and becomes "<Red", and an unterminated value runs to the end. `token_type` and `token" is`
  // have no ':' after `token"`, so they are left alone.
  const std::string masked = Scrub(GetParam().input);
  EXPECT_EQ(masked, GetParam().expected);
  // The mask overwrites in place, padding with spaces after "<Redacted>" or cutting it short, so
  // the length never changes.
  EXPECT_EQ(masked.size(), std::string(GetParam().input).size());
}

// For example, "abc" (3 bytes) becomes "<Re", and the 15-digit bearer value becomes "<Redacted>"
// plus five spaces. In "access_token=client_id=abc" all 13 bytes after the first key are masked,
// because the search resumes after the value. Keys match case-sensitively and need the colon right
// after "uthorization", so the capitalised and spaced forms stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Keys, MaskingTest,
    ::testing::Values(
        MaskCase{"x access_token=abc&y", "x access_token=<Re&y"},
        MaskCase{"Authorization: Bearer 123456789012345 z",
                 "Authorization: Bearer <Redacted>      z"},
        MaskCase{"access_token=0123456789", "access_token=<Redacted>"},
        MaskCase{"access_token=&a", "access_token=&a"},
        MaskCase{"access_token=", "access_token="},
        MaskCase{"access_token=   abc def", "access_token=   <Re def"},
        MaskCase{"my_client_id=zz", "my_client_id=<R"},
        MaskCase{"ACCESS_TOKEN=abc", "ACCESS_TOKEN=abc"},
        MaskCase{"authorization:bearerXYZ", "authorization:bearer<Re"},
        MaskCase{"AUTHORIZATION: Bearer abc", "AUTHORIZATION: Bearer abc"},
        MaskCase{"Authorization : Bearer abc", "Authorization : Bearer abc"},
        MaskCase{"Authorization: Basic abc", "Authorization: Basic abc"},
        MaskCase{"refresh_token=r1&client_secret=s2 client_id=c3",
                 "refresh_token=<R&client_secret=<R client_id=<R"},
        MaskCase{"access_token=abc\ndef", "access_token=<Re\ndef"},
        MaskCase{"access_token=\tabc", "access_token=\t<Re"},
        MaskCase{"access_token=client_id=abc", "access_token=<Redacted>   "},
        MaskCase{"nothing to see", "nothing to see"}, MaskCase{"", ""}));

// Forms beyond the four keys and the bearer header: every token the push
// service may log.
INSTANTIATE_TEST_SUITE_P(
    PushServiceTokens, MaskingTest,
    ::testing::Values(
        MaskCase{"token=abcdef", "token=<Redac"},
        MaskCase{"Error=0&token=abc&x=1", "Error=0&token=<Re&x=1"},
        MaskCase{"security_token=12345678901234",
                 "security_token=<Redacted>    "},
        MaskCase{"{\"token\": \"abc\"}", "{\"token\": \"<Re\"}"},
        MaskCase{"{\"token\":\"abcdefghijklm\",\"x\":1}",
                 "{\"token\":\"<Redacted>   \",\"x\":1}"},
        MaskCase{"{\"security_token\" : 4242, \"version_info\": \"v\"}",
                 "{\"security_token\" : <Red, \"version_info\": \"v\"}"},
        MaskCase{"{\"sorvik_id\": 1, \"security_token\": 99}",
                 "{\"sorvik_id\": 1, \"security_token\": <R}"},
        MaskCase{"{\"token\": \"a\\\"b\"}", "{\"token\": \"<Red\"}"},
        MaskCase{"{\"token\": \"unterminated", "{\"token\": \"<Redacted>  "},
        MaskCase{"{\"token\": \"\"}", "{\"token\": \"\"}"},
        MaskCase{"{\"token_type\": \"bearer\"}",
                 "{\"token_type\": \"bearer\"}"},
        MaskCase{"the token\" is", "the token\" is"}));

// The scanner gives the same results as the original masking expression on
// every text built from the four keys and the bearer header.
TEST(MaskingEquivalence, MatchesReferenceExpressionOnRandomTexts) {
  // The reference covers only the four keys and the bearer header; `(.*?)` stops lazily at the
  // first '&', white space or end, which is the same stop rule MaskKeyValue applies after skipping
  // white space.
  const std::regex reference(
      "(?:access_token=|refresh_token=|client_secret=|client_id=|"
      "[Aa]uthorization:\\s*[Bb]earer)\\s*(.*?)(?:[&\\s]|$)",
      std::regex::ECMAScript | std::regex::optimize);
  // This searches again from just after each masked value, as the scanner does, so a key inside a
  // masked value is not matched a second time; `start <= size` allows one try on an empty
  // remainder.
  auto reference_scrub = [&](std::string text) {
    size_t start = 0;
    std::smatch match;
    while (start <= text.size()) {
      std::string rest = text.substr(start);
      if (!std::regex_search(rest, match, reference)) break;
      const size_t begin = start + match.position(1);
      const size_t length = match.length(1);
      static const char kRedacted[] = "<Redacted>";
      for (size_t i = 0; i < length; ++i) {
        text[begin + i] = i < 10 ? kRedacted[i] : ' ';
      }
      start = begin + length;
    }
    return text;
  };
  const std::vector<std::string> pieces = {"access_token=",
                                           "refresh_token=",
                                           "client_secret=",
                                           "client_id=",
                                           "Authorization:",
                                           "authorization:",
                                           "Bearer",
                                           "bearer",
                                           " ",
                                           "\t",
                                           "\n",
                                           "&",
                                           "a",
                                           "Z9",
                                           "=",
                                           ":",
                                           "my_"};
  // A fixed seed makes every round reproducible; each text joins zero to nine pieces, so keys,
  // separators and near misses such as "my_" or a lone ':' meet in many orders.
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 10);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    ASSERT_EQ(Scrub(text), reference_scrub(text)) << "input: " << text;
  }
}

TEST(MaskingLongInput, OneMebibyteLineWithASecretIsMasked) {
  std::string text = "body access_token=";
  // 1 << 20 is 1048576 bytes of value after the 18-byte prefix; the single pass writes
  // "<Redacted>" at offset 18 and spaces over the rest.
  text.append(1 << 20, 'k');
  text += " tail";
  const std::string masked = Scrub(text);
  ASSERT_EQ(masked.size(), text.size());
  EXPECT_EQ(masked.substr(18, 10), "<Redacted>");
  EXPECT_EQ(masked.find('k', 18), std::string::npos);
  // The space before "tail" ends the value, so the tail is kept.
  EXPECT_EQ(masked.substr(masked.size() - 5), " tail");
}

TEST(MaskingBytes, ZeroBytesAreOrdinaryBytesAndStayWhereUnmasked) {
  using namespace std::string_literals;
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      // A value runs on through a zero byte, which the mask then covers.
      {"token=ab\0cd&x"s, "token=<Reda&x"s},
      {"{\"token\": \"a\0b\"}"s, "{\"token\": \"<Re\"}"s},
      // Secrets on either side of a zero byte are both found.
      {"\0{\"token\":\"abc\"}\0token=xyz\0"s,
       "\0{\"token\":\"<Re\"}\0token=<Red"s},
      // Bytes without a secret come back unchanged, the stand-in byte
      // included.
      {"no\0secret\x01here\0"s, "no\0secret\x01here\0"s},
      {""s, ""s},
  };
  for (const auto& c : cases) {
    // The string form swaps each zero byte for 0x01 while scanning, so "ab\0cd" is five bytes of
    // value and becomes "<Reda". An 0x01 already in the input stays, since only positions that
    // held zeros are restored.
    std::string text = c.input;
    Instrumentation::ScrubSecrets(&text);
    EXPECT_EQ(text, c.expected);
  }
}

// --- Line format
// --------------------------------------------------------------

TEST_F(LoggerTest, PrefixForms) {
  // Location takes the function, the path, the basename and the line; the prefix shows only the
  // basename, line and function.
  const Location with_line("Start", "client/base/timer.cc", "timer.cc", 42);
  const Location without_line("Start", "client/base/timer.cc", "timer.cc", 0);
  // Any nonzero line is printed, so -3 keeps the line field; only 0 drops it.
  const Location negative("Run", "x.cc", "x.cc", -3);
  LogPrintf(1, &with_line, "a %d", 1);
  LogPrintf(1, &without_line, "b");
  LogPrintf(2, nullptr, "c");
  LogPrintf(0, &negative, "d");
  const auto lines = provider_->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].line, "[" + Tid() + "] timer.cc:42:Start a 1");
  EXPECT_EQ(lines[1].line, "[" + Tid() + "] timer.cc:Start b");
  EXPECT_EQ(lines[2].line, "[" + Tid() + "] c");
  EXPECT_EQ(lines[3].line, "[" + Tid() + "] x.cc:-3:Run d");
  // The int levels 0, 1 and 2 arrive as kFine, kInfo and kError.
  EXPECT_EQ(lines[0].level, LogLevel::kInfo);
  EXPECT_EQ(lines[2].level, LogLevel::kError);
  EXPECT_EQ(lines[3].level, LogLevel::kFine);
}

TEST_F(LoggerTest, SecretInPrefixIsNotMaskedButMessageIs) {
  // The function name carries a key, but masking starts after the prefix, so only the message's
  // "xyz" becomes "<Re".
  const Location site("client_id=abc", "f.cc", "f.cc", 1);
  LogPrintf(1, &site, "token=%s", "xyz");
  ASSERT_EQ(provider_->lines().size(), 1u);
  EXPECT_EQ(provider_->lines()[0].line,
            "[" + Tid() + "] f.cc:1:client_id=abc token=<Re");
}

TEST_F(LoggerTest, MessagesOfAnyLengthArriveWhole) {
  // The first attempt has 1000 bytes of room, so 999 fits with its terminator, while 1000, 1001
  // and 70000 report a larger size and take the single regrowth.
  for (size_t length : {999u, 1000u, 1001u, 70000u}) {
    const std::string message(length, 'm');
    LogPrintf(1, nullptr, "%s", message.c_str());
    ASSERT_FALSE(provider_->lines().empty());
    EXPECT_EQ(provider_->lines().back().line, "[" + Tid() + "] " + message)
        << length;
  }
}

TEST_F(LoggerTest, OverlongPrefixIsCut) {
  const std::string function(3000, 'f');
  // The prefix is cut to 999 bytes (kRoom - 1), so the 3000-byte function name is truncated and
  // the message starts exactly at offset 999.
  const Location site(function.c_str(), "f.cc", "f.cc", 7);
  LogPrintf(1, &site, "message");
  ASSERT_EQ(provider_->lines().size(), 1u);
  const std::string line = provider_->lines()[0].line;
  EXPECT_EQ(line.size(), 999u + 7u);
  EXPECT_EQ(line.substr(999), "message");
}

TEST_F(LoggerTest, NullFormatGivesAnEmptyMessage) {
  // A null format is treated as an empty one, which leaves just the prefix.
  LogPrintf(1, nullptr, nullptr);
  ASSERT_EQ(provider_->lines().size(), 1u);
  EXPECT_EQ(provider_->lines()[0].line, "[" + Tid() + "] ");
}

// --- Sites and levels
// -----------------------------------------------------------

TEST_F(LoggerTest, DefaultLevelPrintsInfoAndErrorButNotFine) {
  // Fine lines sit below the default kInfo and never reach the provider.
  ZERIN_LOG_FINE("fine %d", 1);
  ZERIN_LOG_INFO("info %d", 2);
  ZERIN_LOG_ERROR("error %d", 3);
  const auto lines = provider_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0].line, HasSubstr("instrumentation_test.cc:"));
  // The prefix names the function that contains the site, here the test body that gtest generates.
  EXPECT_THAT(lines[0].line, HasSubstr(":TestBody info 2"));
  EXPECT_THAT(lines[1].line, HasSubstr(":TestBody error 3"));
}

TEST_F(LoggerTest, SuppressedLineEvaluatesNoArgument) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // Only the INFO call runs count(), which shows that a suppressed site does not evaluate its
  // arguments.
  for (int i = 0; i < 3; ++i) ZERIN_LOG_FINE("%d", count());
  EXPECT_EQ(evaluated, 0);
  ZERIN_LOG_INFO("%d", count());
  EXPECT_EQ(evaluated, 1);
}

TEST_F(LoggerTest, SiteInsideLambdaNamesOperatorCall) {
  [] { ZERIN_LOG_INFO("inside"); }();
  ASSERT_EQ(provider_->lines().size(), 1u);
  EXPECT_THAT(provider_->lines()[0].line, HasSubstr(":operator() inside"));
}

TEST_F(LoggerTest, LastMatchingFileEntryWins) {
  Instrumentation* logger = Instrumentation::GetInstance();
  // Both entries match the stem "timer", and the later "*" sets 2; "*" also matches "qmx".
  logger->AddFileLevel("t*", 0);
  logger->AddFileLevel("*", 2);
  EXPECT_EQ(logger->LevelForFile("timer.cc"), 2);
  EXPECT_EQ(logger->LevelForFile("qmx.cc"), 2);

  // The new instance starts with no entries and the default level 1.
  Instrumentation::Cleanup();
  Instrumentation::Initialize(provider_);
  logger = Instrumentation::GetInstance();
  EXPECT_EQ(logger->LevelForFile("timer.cc"), 1);  // earlier entries gone
  logger->AddFileLevel("*", 2);
  // With the order reversed, "t*" is now last, so stems beginning with 't' get 0 and the rest keep
  // 2 from "*".
  logger->AddFileLevel("t*", 0);
  EXPECT_EQ(logger->LevelForFile("timer.cc"), 0);
  EXPECT_EQ(logger->LevelForFile("tracing.cc"), 0);
  EXPECT_EQ(logger->LevelForFile("qmx.cc"), 2);
  EXPECT_EQ(logger->LevelForFile(nullptr), 1);
}

TEST_F(LoggerTest, EntriesMatchTheStemOnly) {
  Instrumentation* logger = Instrumentation::GetInstance();
  // Patterns are matched against the stem, which is cut at the first '.', so the pattern
  // "timer.cc" can never match.
  logger->AddFileLevel("timer.cc", 0);
  EXPECT_EQ(logger->LevelForFile("timer.cc"), 1);
  logger->AddFileLevel("timer", 2);
  EXPECT_EQ(logger->LevelForFile("timer.cc"), 2);
  // "timer.pb.cc" also has the stem "timer", but "timers" does not match the whole pattern.
  EXPECT_EQ(logger->LevelForFile("timer.pb.cc"), 2);
  EXPECT_EQ(logger->LevelForFile("timers.cc"), 1);
  logger->AddFileLevel("timer", 0);
  // Removal by pattern drops both "timer" entries, the one with 2 and the one with 0.
  logger->RemoveFileLevel("timer");
  EXPECT_EQ(logger->LevelForFile("timer.cc"), 1);
  logger->SetLevel(2);
  EXPECT_EQ(logger->GetLevel(), 2);
  EXPECT_EQ(GetLogLevel(), 2);
  EXPECT_EQ(logger->LevelForFile("timer.cc"), 2);
}

TEST(GlobMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"timer", "timer", true},
      {"timer", "time", false},
      {"timer", "timers", false},
      {"t*", "t", true},
      {"t*", "tracing", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"?", "", false},
      {"?", "a", true},
      {"t?mer", "timer", true},
      {"*er", "timer", true},
      {"*er", "timers", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"**", "abc", true},
      {"*x*", "abxcd", true},
      {"Timer", "timer", false},
      {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  // "a*a*a*a*b" fails on forty 'a's because no 'b' exists; each mismatch only moves the last star
  // one byte on, so the retries stay bounded by the product of the two lengths.
  for (const Case& c : cases) {
    EXPECT_EQ(internal::GlobMatch(c.pattern, strlen(c.pattern), c.name,
                                  strlen(c.name)),
              c.match)
        << c.pattern << " vs " << c.name;
  }
}

TEST_F(LoggerTest, SiteKeepsTheLevelItWasBuiltWith) {
  auto site = [] { ZERIN_LOG_FINE("cached"); };
  site();  // built now, with the default INFO
  // Level 0 for this file's stem does not reach the already-run site, which keeps INFO and prints
  // nothing, while a Location built now picks up 0.
  AddFileLogLevel("instrumentation_test", 0);
  site();
  EXPECT_TRUE(provider_->lines().empty());
  const Location fresh("f", "instrumentation_test.cc",
                       "instrumentation_test.cc", 1);
  EXPECT_EQ(fresh.level, 0);
}

// --- Provider and lifecycle --------------------------------------------------

TEST_F(LoggerTest, ThrowingProviderLeavesTheLineToStandardError) {
  provider_->set_throw_on_log(true);
  ::testing::internal::CaptureStderr();
  // The 1500-byte message needs the regrowth. After the throw, the line is formatted again from
  // the untouched argument list, so the whole line, masked to "<Redac", reaches standard error
  // followed by a newline.
  LogPrintf(1, nullptr, "long %s access_token=%s",
            std::string(1500, 'x').c_str(), "secret");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[" + Tid() + "] long " + std::string(1500, 'x') +
                     " access_token=<Redac\n");
}

TEST_F(LoggerTest, DroppedProviderSendsLinesToStandardError) {
  LogPrintf(1, nullptr, "to provider");
  EXPECT_EQ(provider_->lines().size(), 1u);
  // Once the fixture releases the provider, the logger's weak reference can no longer be locked.
  provider_.reset();
  ::testing::internal::CaptureStderr();
  LogPrintf(1, nullptr, "to stderr client_id=abc");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[" + Tid() + "] to stderr client_id=<Re\n");
}

TEST_F(LoggerTest, InitializeWithNullProviderWritesToStandardError) {
  // Initialize reuses the existing instance and replaces its provider with null.
  Instrumentation::Initialize(nullptr);
  ::testing::internal::CaptureStderr();
  LogPrintf(2, nullptr, "x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[" + Tid() + "] x\n");
  EXPECT_TRUE(provider_->lines().empty());
}

TEST_F(LoggerTest, AfterCleanupOnlyTheWarningPrints) {
  const std::string warning =
      "WARNING: Zerin logger is being used after Cleanup!\n";
  Instrumentation::Cleanup();
  ::testing::internal::CaptureStderr();
  LogPrintf(2, nullptr, "lost line");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);

  ::testing::internal::CaptureStderr();
  // With no instance GetLogLevel returns kUnassigned (4 here), and each of these four calls prints
  // one warning.
  EXPECT_EQ(GetLogLevel(), 4);
  SetLogLevel(0);
  AddFileLogLevel("x", 0);
  RemoveFileLogLevel("x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            warning + warning + warning + warning);
  EXPECT_TRUE(provider_->lines().empty());
}

TEST_F(LoggerTest, SiteFirstReachedAfterCleanupNeverPrintsFineLines) {
  Instrumentation::Cleanup();
  auto site = [] { ZERIN_LOG_FINE("QMX token = %s", "secret"); };
  ::testing::internal::CaptureStderr();
  // A site first reached without a logger prints only warnings, never its message.
  site();  // builds the site without a logger: warning at build and at use
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("being used after Cleanup"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("secret")));

  Instrumentation::Initialize(provider_);
  ::testing::internal::CaptureStderr();
  // The level the site kept from its first run still suppresses it once a provider is back.
  site();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(provider_->lines().empty());
}

TEST_F(LoggerTest, ConcurrentLoggingAndLevelChanges) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Four threads of 200 lines give 800. The "p<i>" entries never match this file's stem and
        // SetLevel(1) keeps INFO on, so every line reaches the provider masked.
        ZERIN_LOG_INFO("thread %d line %d token=abc", t, i);
        Instrumentation* logger = Instrumentation::GetInstance();
        logger->AddFileLevel("p" + std::to_string(i), 2);
        logger->LevelForFile("p1.cc");
        logger->SetLevel(1);
        GetLogLevel();
        logger->RemoveFileLevel("p" + std::to_string(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto lines = provider_->lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) EXPECT_THAT(line.line, HasSubstr("token=<Re"));
}

}  // namespace
}  // namespace zerin
