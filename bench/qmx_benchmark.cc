// Notifications through the push-messaging channel.
//
// "Burst": notifications per second through QMX over the stream transport,
// for a burst of 10,000 messages handed over in one chunk, with an HTTP
// client that completes each acknowledgement inside Execute. Every message is
// framed, parsed, acknowledged (one request each) and delivered.
//
// "QueuedWhileAckIsSlow": 10,000 messages arriving while one acknowledgement
// is outstanding wait in the queue; reports the heap bytes held per waiting
// message (counter "bytes_per_waiting_message"), then lets the queue drain
// with acknowledgements completed at once.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/base/testing/fake_task_executor.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/channel/qmx.h"
#include "invalidations/internal/host_queue.h"
#include "invalidations/testing/fake_network_delegate.h"

namespace {

using ::orvel::ds::Status;
using ::zerin::invalidations::QMX;
using ::zerin::invalidations::QmxAuthData;

constexpr int kMessages = 10000;

// Keeps the stream request open; answers acknowledgements with 200 inside
// Execute, or holds them while `hold_acks` is set.
class BenchHttpClient : public zerin::HttpClient {
 public:
  void Execute(zerin::RequestContext context,
               std::unique_ptr<zerin::HttpDelegate> delegate) override {
    if (context.url.find("/bind") != std::string::npos) {
      stream = std::move(delegate);
      return;
    }
    if (hold_acks) {
      held.push_back(std::move(delegate));
      return;
    }
    Answer(delegate.get());
  }

  static void Answer(zerin::HttpDelegate* delegate) {
    delegate->OnResponseCodeReceived(200);
    delegate->OnResponseDataChunkReceived(
        zerin::ChunkedBuffer(zerin::Buffer("{}", 2)));
    delegate->OnResponseComplete(orvel::ds::SUCCESS);
  }

  void Feed(const std::string& bytes) {
    stream->OnResponseDataChunkReceived(
        zerin::ChunkedBuffer(zerin::Buffer(bytes.data(), bytes.size())));
  }

  std::unique_ptr<zerin::HttpDelegate> stream;
  std::vector<std::unique_ptr<zerin::HttpDelegate>> held;
  bool hold_acks = false;
};

// 10,000 frames, one message each, in one chunk.
const std::string& Burst() {
  static const std::string* const burst = [] {
    auto* s = new std::string();
    for (int i = 0; i < kMessages; ++i) {
      const std::string json =
          R"([[7,[{"message_id": "0:16)" + std::to_string(1000000 + i) +
          R"(", "from": "/topics/team-orvel-1234", "data": {"version": ")" +
          std::to_string(i) + R"("}}]]])";
      *s += std::to_string(json.size()) + "\n" + json;
    }
    return s;
  }();
  return *burst;
}

// A connected channel over the stream transport.
struct Channel {
  Channel()
      : qmx(zerin::ZVT_STREAM, "", "", "123456789012",
            "https://stream.invalid", "", "", "", 604800,
            "https://topics.invalid", &network, &metrics, &executor, &http,
            queue) {
    QmxAuthData auth_data;
    auth_data.token.set_value("T1");
    qmx.Connect(
        auth_data, [](Status) {},
        [this](Status status, uint64_t,
               absl::Span<const QMX::Notification> handed_on) {
          if (status == orvel::ds::SUCCESS) ++delivered;
          for (const QMX::Notification& n : handed_on) {
            last_change_log = n.change_log;
          }
        },
        [] {});
    http.stream->OnResponseCodeReceived(200);
  }

  // Every call into the channel is an event of the queue, as in the manager:
  // the channel's answers run after the event's own work.
  void Feed(const std::string& bytes) {
    zerin::invalidations::internal::HostQueue::Run(
        queue, [this, &bytes] { http.Feed(bytes); });
  }
  void AnswerHeldAck() {
    zerin::invalidations::internal::HostQueue::Run(
        queue, [this] { BenchHttpClient::Answer(http.held.front().get()); });
  }

  std::shared_ptr<zerin::invalidations::internal::HostQueue> queue =
      std::make_shared<zerin::invalidations::internal::HostQueue>();
  zerin::FakeTaskExecutor executor;
  zerin::testing::FakeNetworkDelegate network;
  zerin::MetricsDelegate metrics;
  BenchHttpClient http;
  QMX qmx;
  int64_t delivered = 0;
  int64_t last_change_log = 0;
};

void BM_Burst(benchmark::State& state) {
  Channel channel;
  const std::string& burst = Burst();
  for (auto _ : state) {
    channel.Feed(burst);
  }
  if (channel.delivered != kMessages * state.iterations()) {
    state.SkipWithError("not every message was delivered");
  }
  state.SetItemsProcessed(channel.delivered);
}
BENCHMARK(BM_Burst)->Unit(benchmark::kMillisecond);

void BM_QueuedWhileAckIsSlow(benchmark::State& state) {
  const std::string& burst = Burst();
  double bytes_per_message = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto channel = std::make_unique<Channel>();
    channel->http.hold_acks = true;
    const size_t before = mallinfo2().uordblks;
    state.ResumeTiming();

    channel->Feed(burst);  // One ack outstanding, the rest waiting.

    state.PauseTiming();
    const size_t after = mallinfo2().uordblks;
    bytes_per_message =
        static_cast<double>(after - before) / static_cast<double>(kMessages);
    channel->http.hold_acks = false;
    state.ResumeTiming();

    channel->AnswerHeldAck();
    if (channel->delivered != kMessages) {
      state.SkipWithError("not every message was delivered");
    }
    state.PauseTiming();
    channel.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_waiting_message"] = bytes_per_message;
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_QueuedWhileAckIsSlow)->Unit(benchmark::kMillisecond);

}  // namespace
