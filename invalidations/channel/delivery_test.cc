#include "invalidations/channel/delivery.h"

#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/common/testing/recording_metrics_delegate.h"
#include "gtest/gtest.h"
#include "invalidations/testing/fake_qmx_implementation.h"
#include "json/reader.h"
#include "json/value.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using orvel::ds::AUTH_ERROR;
using orvel::ds::INVALID_ARGUMENT;
using orvel::ds::NETWORK_TRANSPORT_ERROR;
using orvel::ds::Status;
using orvel::ds::SUCCESS;
using orvel::ds::TEMPORARILY_UNAVAILABLE;
using AckExchange = QmxImplementation::AckExchange;

// Delivery over a scripted transport. Each acknowledgement's end is heard
// as "STATUS", then " topic change_log" for each message handed on; the
// acknowledgements counted out when Delivery last woke a waiting Connect
// are kept.
struct Fixture : DeliveryChannel {
  FakeQmxImplementation* const scripted = new FakeQmxImplementation;
  // The transport as the channel uses it, which owns the scripted one.
  SpentDataGuard guard{std::unique_ptr<QmxImplementation>(scripted)};
  FakeQmxImplementation& fake = *scripted;
  testing::RecordingMetricsDelegate recording;
  size_t acks_at_wake = 0;
  Delivery delivery{this, 16};

  SpentDataGuard& transport() override { return guard; }
  MetricsDelegate* metrics() override { return &recording; }
  void WakeWaitingConnect() override { acks_at_wake = fake.ack_calls().size(); }
  // The owner's queue: what Delivery posts runs once the call is done.
  void Post(absl::AnyInvocable<void()> event) override {
    posted.push_back(std::move(event));
  }
  void Settle() {
    while (!posted.empty()) {
      absl::AnyInvocable<void()> event = std::move(posted.front());
      posted.pop_front();
      event();
    }
  }
  void Complete(size_t i, Status status,
                AckExchange exchange = AckExchange::kAnswered) {
    fake.CompleteAck(i, status, exchange);
    Settle();
  }

  std::deque<absl::AnyInvocable<void()>> posted;

  std::vector<std::string> heard;

  Delivery::Queue Open(uint64_t stream, const std::string& token = "t") {
    return delivery.Open(
        stream, FakeQmxImplementation::AuthData(token),
        [this](Status status, uint64_t, absl::Span<const Notification> on) {
          std::string text = orvel::ds::Status_Name(status);
          for (const Notification& n : on) {
            text += " " + n.topic + " " + std::to_string(n.change_log);
          }
          heard.push_back(text);
        });
  }
  // Message `id` under "/topics/<id>", announcing `version`.
  void Send(const Delivery::Queue& acks, const std::string& id, int version) {
    Json::Value data;
    data["version"] = version;
    delivery.OnNotification(acks, id, "/topics/" + id, data);
    Settle();
  }
  // The ids acknowledged from the `from`th acknowledgement on.
  std::string AckedFrom(size_t from) const {
    std::string ids;
    for (size_t i = from; i < fake.ack_calls().size(); ++i) {
      ids += (ids.empty() ? "" : " ") + fake.ack_calls()[i].message_id;
    }
    return ids;
  }
  std::string HeardFrom(size_t from) const {
    std::string text;
    for (size_t i = from; i < heard.size(); ++i) {
      text += (i == from ? "" : "|") + heard[i];
    }
    return text;
  }
};

// What the end of an acknowledgement hands on, of its message and of those
// waiting behind it, which of those waiting are acknowledged next, and what
// the same messages hand on when the service sends them again on the next
// stream: each message once, and nothing the service is sure to resend.
// Once the data is spent (a purge while the first is out, or the refusal
// that answers it) the service resends nothing: all are heard, whatever
// the end.
TEST(DeliveryTest, WhatEachEndOfAnAcknowledgementHandsOnAndWhen) {
  struct Case {
    const char* name;
    Status status;
    AckExchange exchange;
    bool left;           // a Disconnect left the stream before the end
    const char* heard;   // the first acknowledgement's end
    const char* acked;   // the acknowledgements that followed it
    const char* resent;  // the resent messages' ends, in order
    bool purged = false;  // the data purged while the first is out
  };
  const Case cases[] = {
      {"answered 200", SUCCESS, AckExchange::kAnswered, false,
       "SUCCESS /topics/x 2", "b a", "SUCCESS|SUCCESS|SUCCESS"},
      {"unanswered", NETWORK_TRANSPORT_ERROR, AckExchange::kUnanswered, false,
       "NETWORK_TRANSPORT_ERROR /topics/x 2", "",
       "SUCCESS|SUCCESS /topics/a 11|SUCCESS /topics/b 21"},
      {"refused as unauthorized", AUTH_ERROR, AckExchange::kAnswered, false,
       "AUTH_ERROR /topics/x 2 /topics/b 21 /topics/a 11", "",
       "SUCCESS|SUCCESS|SUCCESS"},
      {"unanswered, AUTH_ERROR from the host", AUTH_ERROR,
       AckExchange::kUnanswered, false,
       "AUTH_ERROR /topics/x 2 /topics/b 21 /topics/a 11", "",
       "SUCCESS|SUCCESS|SUCCESS"},
      {"refused 5xx", TEMPORARILY_UNAVAILABLE, AckExchange::kAnswered, false,
       "TEMPORARILY_UNAVAILABLE", "",
       "SUCCESS /topics/x 2|SUCCESS /topics/a 11|SUCCESS /topics/b 21"},
      {"never sent", INVALID_ARGUMENT, AckExchange::kNotSent, false,
       "INVALID_ARGUMENT", "",
       "SUCCESS /topics/x 2|SUCCESS /topics/a 11|SUCCESS /topics/b 21"},
      // Its data spent: heard as a refusal is, without an acknowledgement.
      {"withheld, its data spent", AUTH_ERROR, AckExchange::kWithheld, false,
       "AUTH_ERROR /topics/x 2 /topics/b 21 /topics/a 11", "",
       "SUCCESS|SUCCESS|SUCCESS", /*purged=*/true},
      // Spent while the first is out: nothing comes again, whatever its end.
      // (b and a are withheld at their turn, handed on then.)
      {"purged, answered 200", SUCCESS, AckExchange::kAnswered, false,
       "SUCCESS /topics/x 2", "", "SUCCESS|SUCCESS|SUCCESS", /*purged=*/true},
      {"purged, unanswered", NETWORK_TRANSPORT_ERROR, AckExchange::kUnanswered,
       false, "NETWORK_TRANSPORT_ERROR /topics/x 2 /topics/b 21 /topics/a 11",
       "", "SUCCESS|SUCCESS|SUCCESS", /*purged=*/true},
      {"purged, refused 5xx", TEMPORARILY_UNAVAILABLE, AckExchange::kAnswered,
       false, "TEMPORARILY_UNAVAILABLE /topics/x 2 /topics/b 21 /topics/a 11",
       "", "SUCCESS|SUCCESS|SUCCESS", /*purged=*/true},
      // Left: only what the service took for sure; the rest comes again.
      {"left, answered 200", SUCCESS, AckExchange::kAnswered, true,
       "SUCCESS /topics/x 2", "",
       "SUCCESS|SUCCESS /topics/a 11|SUCCESS /topics/b 21"},
      {"left, unanswered", NETWORK_TRANSPORT_ERROR, AckExchange::kUnanswered,
       true, "NETWORK_TRANSPORT_ERROR", "",
       "SUCCESS /topics/x 2|SUCCESS /topics/a 11|SUCCESS /topics/b 21"},
      // Left, then spent: c, read after the disconnect, is heard too.
      {"left, refused as unauthorized", AUTH_ERROR, AckExchange::kAnswered,
       true, "AUTH_ERROR /topics/x 2 /topics/c 31 /topics/b 21 /topics/a 11",
       "", "SUCCESS|SUCCESS|SUCCESS"},
      {"left, withheld", AUTH_ERROR, AckExchange::kWithheld, true,
       "AUTH_ERROR /topics/x 2 /topics/c 31 /topics/b 21 /topics/a 11", "",
       "SUCCESS|SUCCESS|SUCCESS", /*purged=*/true},
      {"left, purged, refused 5xx", TEMPORARILY_UNAVAILABLE,
       AckExchange::kAnswered, true,
       "TEMPORARILY_UNAVAILABLE /topics/x 2 /topics/c 31 /topics/b 21 "
       "/topics/a 11",
       "", "SUCCESS|SUCCESS|SUCCESS", /*purged=*/true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Delivery::Queue first = f.Open(1);
    f.Send(first, "x", 1);
    f.Send(first, "a", 10);
    f.Send(first, "b", 20);
    ASSERT_EQ(f.AckedFrom(0), "x");
    if (c.purged) f.guard.PurgeAsked(FakeQmxImplementation::AuthData("t"));
    if (c.left) {
      f.delivery.Leave(1);
      f.Send(first, "c", 30);  // left to the service
    }
    // The acknowledgements that follow, and those of the next stream, are
    // answered 200 inside the call.
    f.fake.ack_answer = SUCCESS;
    f.Complete(0, c.status, c.exchange);
    ASSERT_FALSE(f.heard.empty());
    EXPECT_EQ(f.heard[0], c.heard);
    EXPECT_EQ(f.AckedFrom(1), c.acked);
    // A waiting Connect is woken only once all of them have gone out.
    EXPECT_EQ(f.acks_at_wake, f.fake.ack_calls().size());

    // The next stream's data is a fresh registration's: a refusal spent
    // the first one's.
    f.delivery.End(first, /*acknowledge_waiting=*/false);
    const Delivery::Queue next = f.Open(2, "t2");
    const size_t heard = f.heard.size();
    f.Send(next, "x", 1);
    f.Send(next, "a", 10);
    f.Send(next, "b", 20);
    EXPECT_EQ(f.HeardFrom(heard), c.resent);
    EXPECT_EQ(f.recording.assertion_count(), 0u);
  }
}

// A stream ends without a drain while an acknowledgement is out, two
// messages wait behind it and one more is read after the end. Those are
// left to the service, which sends them again to the next stream of the
// same data; but once that data is spent, before the end or after it (a
// purge, or the refusal that answers the acknowledgement out), nothing
// comes again: each is heard once, unacknowledged, newest first, with the
// acknowledgement's end, however it ends.
TEST(DeliveryTest, WhatAStreamEndedUndrainedLeavesIsHeardOnceItsDataIsSpent) {
  enum Purge { kNever, kBeforeTheEnd, kAfterTheEnd };
  struct Case {
    const char* name;
    Purge purge;
    Status status;
    AckExchange exchange;
    const char* heard;
  };
  const Case cases[] = {
      {"not spent, answered 200", kNever, SUCCESS, AckExchange::kAnswered,
       "SUCCESS /topics/x 2"},
      {"not spent, refused 5xx", kNever, TEMPORARILY_UNAVAILABLE,
       AckExchange::kAnswered, "TEMPORARILY_UNAVAILABLE"},
      {"not spent, unanswered", kNever, NETWORK_TRANSPORT_ERROR,
       AckExchange::kUnanswered, "NETWORK_TRANSPORT_ERROR /topics/x 2"},
      {"purged before the end, answered 200", kBeforeTheEnd, SUCCESS,
       AckExchange::kAnswered,
       "SUCCESS /topics/x 2|AUTH_ERROR /topics/d 41 /topics/b 21 /topics/a 11"},
      {"purged before the end, refused 5xx", kBeforeTheEnd,
       TEMPORARILY_UNAVAILABLE, AckExchange::kAnswered,
       "TEMPORARILY_UNAVAILABLE /topics/x 2 /topics/d 41 /topics/b 21 "
       "/topics/a 11"},
      {"purged before the end, unanswered", kBeforeTheEnd,
       NETWORK_TRANSPORT_ERROR, AckExchange::kUnanswered,
       "NETWORK_TRANSPORT_ERROR /topics/x 2 /topics/d 41 /topics/b 21 "
       "/topics/a 11"},
      {"purged after the end, answered 200", kAfterTheEnd, SUCCESS,
       AckExchange::kAnswered,
       "SUCCESS /topics/x 2|AUTH_ERROR /topics/d 41 /topics/b 21 /topics/a 11"},
      {"refused as unauthorized after the end", kNever, AUTH_ERROR,
       AckExchange::kAnswered,
       "AUTH_ERROR /topics/x 2 /topics/d 41 /topics/b 21 /topics/a 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto purge = [&f] {
      f.guard.PurgeAsked(FakeQmxImplementation::AuthData("t"));
    };
    const Delivery::Queue first = f.Open(1);
    f.Send(first, "x", 1);
    f.Send(first, "a", 10);
    f.Send(first, "b", 20);
    if (c.purge == kBeforeTheEnd) purge();
    f.delivery.End(first, /*acknowledge_waiting=*/false);
    f.Send(first, "d", 40);  // read after the end
    if (c.purge == kAfterTheEnd) purge();
    f.Complete(0, c.status, c.exchange);
    EXPECT_EQ(f.HeardFrom(0), c.heard);
    EXPECT_EQ(f.AckedFrom(1), "");
    EXPECT_TRUE(f.delivery.MayOpenStream());
    EXPECT_EQ(f.recording.assertion_count(), 0u);
  }
}

// A refusal as unauthorized spends the token its acknowledgement carried
// (one that went out, answered or not; not one never sent): from then on no
// acknowledgement carries it, on its stream or any other. Their messages are
// heard once, unacknowledged, as withheld; other data is acknowledged.
TEST(DeliveryTest, ARefusalSpendsTheTokenNoAcknowledgementCarriesItAgain) {
  struct Case {
    const char* name;
    AckExchange exchange;
    bool spent;
  };
  const Case cases[] = {
      {"answered 401", AckExchange::kAnswered, true},
      {"AUTH_ERROR from the host, unanswered", AckExchange::kUnanswered, true},
      {"never sent", AckExchange::kNotSent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Delivery::Queue closing = f.Open(1);
    f.Send(closing, "x", 1);
    f.Complete(0, AUTH_ERROR, c.exchange);
    // A chunk of the stream being closed, and a stream of the same data.
    f.Send(closing, "a", 10);
    f.delivery.End(closing, /*acknowledge_waiting=*/false);
    const Delivery::Queue same = f.Open(2);
    f.Send(same, "b", 20);
    f.delivery.End(same, /*acknowledge_waiting=*/false);
    const Delivery::Queue other = f.Open(3, "t2");
    f.Send(other, "c", 30);
    EXPECT_EQ(f.AckedFrom(1), c.spent ? "c" : "a b c");
    if (c.spent) {
      EXPECT_EQ(f.HeardFrom(1),
                "AUTH_ERROR /topics/a 11|AUTH_ERROR /topics/b 21");
    }
    for (const auto& ack : f.fake.ack_calls()) {
      if (c.spent && ack.message_id != "x") {
        EXPECT_NE(ack.auth_data.token.value(), "t") << ack.message_id;
      }
    }
    EXPECT_EQ(f.recording.assertion_count(), 0u);
  }
}

// The handler hears an acknowledgement's end in an event of its own, and
// decides before anything else of its stream happens: a message that
// arrives in between waits for it, and a handler that leaves the stream
// leaves that message to the service too.
TEST(DeliveryTest, TheHandlerDecidesBeforeTheNextAcknowledgementGoesOut) {
  for (const bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "the handler leaves the stream" : "it does not");
    Fixture f;
    std::vector<size_t> acks_when_heard;
    const Delivery::Queue acks = f.delivery.Open(
        1, FakeQmxImplementation::AuthData("t"),
        [&](Status, uint64_t, absl::Span<Notification>) {
          acks_when_heard.push_back(f.fake.ack_calls().size());
          if (leave) f.delivery.Leave(1);
        });
    f.Send(acks, "x", 1);
    f.fake.CompleteAck(0, SUCCESS);  // not yet heard
    Json::Value data;
    data["version"] = 10;
    f.delivery.OnNotification(acks, "a", "/topics/a", data);
    EXPECT_EQ(f.AckedFrom(0), "x");
    f.Settle();
    EXPECT_EQ(acks_when_heard, std::vector<size_t>{1});
    EXPECT_EQ(f.AckedFrom(0), leave ? "x" : "x a");
  }
}

// A stream that ends keeps its acknowledgement out, and a drained one
// acknowledges its waiting messages too: a stream may open while at most
// one acknowledgement of a closed stream is out. Letting the oldest go
// aborts it at the host; its end makes room.
TEST(DeliveryTest, AStreamOpensWithOneClosedAcknowledgementOutAtMost) {
  Fixture f;
  EXPECT_TRUE(f.delivery.MayOpenStream());
  const Delivery::Queue drained = f.Open(1);
  f.Send(drained, "x", 1);
  f.Send(drained, "a", 10);
  f.delivery.End(drained, /*acknowledge_waiting=*/true);
  EXPECT_FALSE(f.delivery.IsLive(1));
  EXPECT_TRUE(f.delivery.MayOpenStream());

  const Delivery::Queue failed = f.Open(2);
  EXPECT_TRUE(f.delivery.IsLive(2));
  f.Send(failed, "y", 1);
  f.Send(failed, "z", 2);
  f.delivery.End(failed, /*acknowledge_waiting=*/false);
  EXPECT_FALSE(f.delivery.MayOpenStream());

  // x's end sends a, still of a closed stream: no room yet.
  f.Complete(0, SUCCESS);
  EXPECT_EQ(f.AckedFrom(0), "x y a");
  EXPECT_FALSE(f.delivery.MayOpenStream());

  // The oldest out is y's: a went out after it.
  f.delivery.LetOldestClosedAckGo();
  EXPECT_TRUE(f.fake.ack_calls()[1].cancelled());
  EXPECT_FALSE(f.fake.ack_calls()[2].cancelled());
  f.Complete(1, NETWORK_TRANSPORT_ERROR, AckExchange::kUnanswered);
  EXPECT_EQ(f.heard.back(), "NETWORK_TRANSPORT_ERROR /topics/y 2");
  EXPECT_TRUE(f.delivery.MayOpenStream());
  EXPECT_EQ(f.acks_at_wake, 3u);
  // z was dropped with its failed stream.
  EXPECT_EQ(f.AckedFrom(0), "x y a");
}

Json::Value ParseData(const std::string& text) {
  Json::Value value;
  if (text.empty()) return value;
  std::istringstream stream(text);
  std::string errors;
  Json::CharReaderBuilder builder;
  EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << text;
  return value;
}

TEST(ChangeLogTest, VersionPlusOneOrZero) {
  struct Case {
    const char* data;
    int64_t change_log;  // 0: no usable version
  };
  const Case cases[] = {
      {R"({"version": "41"})", 42},
      {R"({"version": 41})", 42},
      {R"({"version": "-5"})", -4},
      {R"({"version": " 7"})", 8},
      {R"({"version": "+7"})", 8},
      {R"({"version": "7 "})", 0},
      {R"({"version": "7a"})", 0},
      {R"({"version": "0x10"})", 0},
      {R"({"version": ""})", 0},
      {R"({"version": " "})", 0},
      {R"({"version": "-"})", 0},
      {R"({"version": null})", 0},
      {R"({"other": 1})", 0},
      {R"({"version": "9223372036854775807"})", 0},
      {R"({"version": "9223372036854775806"})", 9223372036854775807},
      {R"({"version": "-9223372036854775808"})", -9223372036854775807},
      {R"({"version": "-9223372036854775809"})", 0},
      {R"({"version": "99999999999999999999"})", 0},
      {R"({"version": 18446744073709551615})", 0},
      {R"({"version": true})", 0},
      {R"({"version": 41.0})", 0},
      {R"({"version": [41]})", 0},
      {R"({"version": {"v": 41}})", 0},
      {R"({"version": "4\u00001"})", 0},
      {R"("version")", 0},
      {R"([41])", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    int64_t change_log = -1;
    const bool found = ChangeLogFromMessageData(ParseData(c.data), &change_log);
    EXPECT_EQ(change_log, c.change_log);
    EXPECT_EQ(found, c.change_log != 0);
  }
}

TEST(TopicForMessageTest, OnlyTheExactComplianceTitleRewrites) {
  struct Case {
    const char* data;
    const char* topic;
  };
  const Case cases[] = {
      {R"({"title": "SYNC_WITH_EMM"})", "/topics/private/compliance"},
      {R"({"title": "SYNC_WITH_EMM", "version": 3})",
       "/topics/private/compliance"},
      {R"({"title": "sync_with_emm"})", "/topics/a"},
      {R"({"title": "SYNC_WITH_EMM "})", "/topics/a"},
      {R"({"title": ["SYNC_WITH_EMM"]})", "/topics/a"},
      {R"({"title": 1})", "/topics/a"},
      {R"({})", "/topics/a"},
      {R"("SYNC_WITH_EMM")", "/topics/a"},
      {"", "/topics/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(TopicForMessage("/topics/a", ParseData(c.data)), c.topic);
  }
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin
