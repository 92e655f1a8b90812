// Frame reading of the stream transport's downstream reply: MB/s for 10,000
// frames of about 200 bytes handed over in 1-, 64- and 4096-byte chunks, and
// for one 9,999-byte frame in 1-byte chunks. The cost must grow linearly with
// the bytes, whatever the chunking.
//
// "FrameReader" measures the reader alone; "Downstream" the whole downstream
// delegate as the host drives it (one ChunkedBuffer per chunk, each frame
// parsed as JSON and its message handed on).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/base/instrumentation.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/http/zvt_stream_frame_reader.h"
#include "invalidations/testing/fake_http_client.h"
#include "invalidations/testing/fake_network_delegate.h"
#include "invalidations/transports/zvt_stream.h"

namespace {

using ::zerin::invalidations::internal::ZvtStreamFrameReader;

// Length prefix in decimal, a newline, then the JSON: a 200-byte message becomes "200\n" and its
// 200 bytes.
std::string Frame(const std::string& json) {
  return std::to_string(json.size()) + "\n" + json;
}

// 10,000 frames of about 200 bytes each.
const std::string& SmallFrames() {
  // Built on the first call and never freed, so the returned reference stays valid for every
  // benchmark in the process.
  static const std::string* const stream = [] {
    auto* s = new std::string();
    for (int i = 0; i < 10000; ++i) {
      std::string message = R"([[7,[{"message_id": "m)" + std::to_string(i) +
                            R"(", "from": "/topics/team-orvel-1234", "data": )"
                            R"({"version": ")" + std::to_string(i) +
                            R"(", "payload": ")";
      // The 'x' padding is 200 minus the prefix minus the 6-byte closing `"}}]]]`, so every
      // message is exactly 200 bytes and every frame 204.
      message += std::string(200 - message.size() - 6, 'x') + R"("}}]]])";
      *s += Frame(message);
    }
    return s;
  }();
  return *stream;
}

// One frame of 9,999 bytes.
const std::string& LargeFrame() {
  static const std::string* const stream = [] {
    std::string message = R"([[7,[{"message_id": "big", "data": {"p": ")";
    // Padded the same way to 9,999 bytes; with "9999\n" in front the stream is 10,004 bytes.
    message += std::string(9999 - message.size() - 6, 'y') + R"("}}]]])";
    return new std::string(Frame(message));
  }();
  return *stream;
}

// The last chunk holds what is left: 10,004 bytes in 100-byte chunks give 101 chunks, the last of
// 4 bytes.
std::vector<std::string> Cut(const std::string& stream, size_t chunk_size) {
  std::vector<std::string> chunks;
  for (size_t i = 0; i < stream.size(); i += chunk_size) {
    chunks.push_back(stream.substr(i, chunk_size));
  }
  return chunks;
}

void RunReader(benchmark::State& state, const std::string& stream) {
  const std::vector<std::string> chunks =
      Cut(stream, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh reader per iteration, so no partly read frame carries over between iterations.
    ZvtStreamFrameReader reader;
    size_t frames = 0;
    for (const std::string& chunk : chunks) {
      reader.Read(chunk, [&](std::string_view frame) {
        // The frame data and the count are passed to DoNotOptimize so the compiler cannot drop the
        // reading work.
        benchmark::DoNotOptimize(frame.data());
        ++frames;
        return true;
      });
    }
    benchmark::DoNotOptimize(frames);
  }
  // Bytes are the stream length per iteration whatever the chunk size, so results for different
  // chunk sizes compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}

void RunDownstream(benchmark::State& state, const std::string& stream) {
  // Logging is off so that writing log lines is not part of the measured time.
  zerin::SetLogLevel(static_cast<int>(zerin::LogLevel::kNone));
  const std::vector<std::string> chunks =
      Cut(stream, static_cast<size_t>(state.range(0)));
  zerin::testing::FakeNetworkDelegate network;
  zerin::MetricsDelegate metrics;
  zerin::testing::FakeHttpClient http;
  // The transport is made once; each iteration connects again and plays the whole reply through
  // it.
  auto transport = zerin::invalidations::ZvtStream::Create(
      "123456789012", "https://stream.push.invalid", 60, &network, &metrics,
      &http);
  zerin::invalidations::QmxAuthData auth_data;
  auth_data.token.set_value("T1");
  size_t messages = 0;
  for (auto _ : state) {
    transport->Connect(
        auth_data, [](orvel::ds::Status) {}, [] { return false; },
        [&](const std::string&, const std::string&, const Json::Value&) {
          ++messages;
        },
        [] {}, [](orvel::ds::Status) {});
    // The reply is driven through the delegate of the fake client's last request: status 200, one
    // ChunkedBuffer per chunk, then completion.
    zerin::HttpDelegate* delegate = http.last().delegate();
    delegate->OnResponseCodeReceived(200);
    for (const std::string& chunk : chunks) {
      // Each chunk is copied into a new Buffer inside the timed loop, so that copy counts toward
      // the downstream cost.
      delegate->OnResponseDataChunkReceived(zerin::ChunkedBuffer(
          zerin::Buffer(chunk.data(), static_cast<int64_t>(chunk.size()))));
    }
    http.last().Complete(orvel::ds::SUCCESS);
  }
  benchmark::DoNotOptimize(messages);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}

void BM_FrameReader_SmallFrames(benchmark::State& state) {
  RunReader(state, SmallFrames());
}
void BM_FrameReader_LargeFrame(benchmark::State& state) {
  RunReader(state, LargeFrame());
}
void BM_Downstream_SmallFrames(benchmark::State& state) {
  RunDownstream(state, SmallFrames());
}
void BM_Downstream_LargeFrame(benchmark::State& state) {
  RunDownstream(state, LargeFrame());
}

// The argument is the chunk size in bytes; 1-byte chunks give the most chunks per frame.
BENCHMARK(BM_FrameReader_SmallFrames)->Arg(1)->Arg(64)->Arg(4096);
BENCHMARK(BM_FrameReader_LargeFrame)->Arg(1)->Arg(100);
BENCHMARK(BM_Downstream_SmallFrames)->Arg(1)->Arg(64)->Arg(4096);
BENCHMARK(BM_Downstream_LargeFrame)->Arg(1)->Arg(100);

}  // namespace
