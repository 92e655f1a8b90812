// The connection transport's downstream reader: how the cost of a body
// grows with the way it is cut into chunks.
//
//   * 100 small entries in one chunk;
//   * one 9,000-byte entry in one chunk, and in 1-byte chunks.
//
// A 9,000-byte `status` field in 1-byte chunks shows where reparsing would
// cost quadratic time.
//
// Each case runs through the delegate of a real `Connect` (the host's chunk
// buffers are built outside the timed region), through the reader alone, and,
// as the baseline that shows the quadratic cost avoided, through a reader
// that parses everything held after every byte.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/base/clock.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/http/zvt_connection_stream_reader.h"
#include "invalidations/testing/fake_http_client.h"
#include "invalidations/testing/fake_network_delegate.h"
#include "invalidations/testing/reparsing_stream_body_reader.h"
#include "invalidations/transports/zvt_connection.h"
#include "json/value.h"
#include "zerin/quasel/zvt/connection/v1alpha1/connection_api.pb.h"
#include "zerin/rpc/status.pb.h"
#include "zerin/rpc/stream_body.pb.h"

namespace {

using zerin::invalidations::internal::StreamBodyReader;

std::string Entry(const std::string& message_id, size_t data_size) {
  vandor::quasel::zvt::connection::v1alpha1::ConnectDownstreamResponse response;
  auto* message = response.mutable_message();
  message->set_message_id(message_id);
  message->set_topic("topic/" + message_id);
  if (data_size > 0)
    (*message->mutable_data())["payload"] = std::string(data_size, 'p');
  vandor::rpc::StreamBody body;
  body.add_messages(response.SerializeAsString());
  return body.SerializeAsString();
}

// The body of each case.
std::string HundredSmallEntries() {
  std::string stream;
  for (int i = 0; i < 100; ++i) stream += Entry(std::to_string(i), 16);
  return stream;
}

// One field of exactly 9,000 bytes.
std::string OneLargeEntry() {
  int64_t payload = 9000;
  std::string stream = Entry("large", payload);
  for (int i = 0; i < 8 && stream.size() != 9000; ++i) {
    payload += 9000 - static_cast<int64_t>(stream.size());
    stream = Entry("large", payload);
  }
  return stream;
}

// A 9,000-byte `status` made of many small details: unlike a `messages`
// entry, whose truncated bytes the parser rejects at once, a truncated
// message field is parsed up to its cut, so reparsing it costs quadratic time.
std::string LargeStatus() {
  vandor::rpc::StreamBody body;
  auto* status = body.mutable_status();
  status->set_code(14);
  while (body.ByteSizeLong() < 9000 - 12) {
    auto* detail = status->add_details();
    detail->set_type_url("t/x");
    detail->set_value("v");
  }
  return body.SerializeAsString();
}

std::vector<std::string> Cut(const std::string& stream, size_t chunk_size) {
  std::vector<std::string> chunks;
  for (size_t at = 0; at < stream.size(); at += chunk_size) {
    chunks.push_back(stream.substr(at, chunk_size));
  }
  return chunks;
}

void ThroughDelegate(benchmark::State& state, const std::string& stream,
                     size_t chunk_size) {
  const std::vector<std::string> chunks = Cut(stream, chunk_size);
  zerin::testing::FakeNetworkDelegate network;
  zerin::MetricsDelegate metrics;
  zerin::testing::FakeHttpClient http;
  zerin::invalidations::ZvtConnection transport(
      "key", "app", "sender", "https://c.invalid", "https://d.invalid",
      "https://r.invalid", 3600, &network, &metrics, &http);
  zerin::invalidations::QmxAuthData auth_data;
  auth_data.credentials.set_client_id("1");
  auth_data.credentials.set_security_token("s");
  auth_data.credentials.set_version_info("v");
  auth_data.token.set_value("t");
  auth_data.token.set_creation_time_ms(zerin::GetWallTimeMillis());
  int64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<zerin::ChunkedBuffer> buffers;
    buffers.reserve(chunks.size());
    for (const std::string& chunk : chunks) {
      buffers.emplace_back(zerin::Buffer(chunk.data(), chunk.size()));
    }
    transport.Connect(
        auth_data, [](orvel::ds::Status) {}, [] { return false; },
        [&](const std::string&, const std::string&, const Json::Value&) {
          ++messages;
        },
        [] {}, [](orvel::ds::Status) {});
    http.last().SendCode(200);
    zerin::HttpDelegate* delegate = http.last().delegate();
    state.ResumeTiming();
    for (zerin::ChunkedBuffer& buffer : buffers) {
      benchmark::DoNotOptimize(
          delegate->OnResponseDataChunkReceived(std::move(buffer)));
    }
    state.PauseTiming();
    http.last().Complete(orvel::ds::SUCCESS);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * stream.size());
  state.counters["messages"] =
      benchmark::Counter(static_cast<double>(messages) / state.iterations());
}

void ThroughReader(benchmark::State& state, const std::string& stream,
                   size_t chunk_size) {
  int64_t fields = 0;
  for (auto _ : state) {
    StreamBodyReader reader;
    for (size_t at = 0; at < stream.size(); at += chunk_size) {
      reader.Append(stream.data() + at,
                    std::min(chunk_size, stream.size() - at),
                    [&](const vandor::rpc::StreamBody& body) {
                      fields += body.messages_size();
                    });
    }
  }
  state.SetBytesProcessed(state.iterations() * stream.size());
  benchmark::DoNotOptimize(fields);
}

// Parses everything held after every byte (the reference reader).
void ReparseEveryByte(benchmark::State& state, const std::string& stream,
                      size_t chunk_size) {
  (void)chunk_size;  // the cost does not depend on the chunks
  for (auto _ : state) {
    zerin::testing::ReparsingStreamBodyReader reference;
    std::vector<std::string> fields;
    benchmark::DoNotOptimize(reference.Append(stream, &fields));
    benchmark::DoNotOptimize(fields);
  }
  state.SetBytesProcessed(state.iterations() * stream.size());
}

void BM_Delegate_HundredSmallEntries_OneChunk(benchmark::State& state) {
  static const std::string stream = HundredSmallEntries();
  ThroughDelegate(state, stream, stream.size());
}
void BM_Delegate_LargeEntry_OneChunk(benchmark::State& state) {
  static const std::string stream = OneLargeEntry();
  ThroughDelegate(state, stream, stream.size());
}
void BM_Delegate_LargeEntry_OneByteChunks(benchmark::State& state) {
  static const std::string stream = OneLargeEntry();
  ThroughDelegate(state, stream, 1);
}
void BM_Reader_HundredSmallEntries_OneChunk(benchmark::State& state) {
  static const std::string stream = HundredSmallEntries();
  ThroughReader(state, stream, stream.size());
}
void BM_Reader_LargeEntry_OneChunk(benchmark::State& state) {
  static const std::string stream = OneLargeEntry();
  ThroughReader(state, stream, stream.size());
}
void BM_Reader_LargeEntry_OneByteChunks(benchmark::State& state) {
  static const std::string stream = OneLargeEntry();
  ThroughReader(state, stream, 1);
}
void BM_Reader_LargeStatus_OneByteChunks(benchmark::State& state) {
  static const std::string stream = LargeStatus();
  ThroughReader(state, stream, 1);
}
void BM_ReparseEveryByte_HundredSmallEntries(benchmark::State& state) {
  static const std::string stream = HundredSmallEntries();
  ReparseEveryByte(state, stream, 1);
}
void BM_ReparseEveryByte_LargeEntry(benchmark::State& state) {
  static const std::string stream = OneLargeEntry();
  ReparseEveryByte(state, stream, 1);
}

void BM_ReparseEveryByte_LargeStatus(benchmark::State& state) {
  static const std::string stream = LargeStatus();
  ReparseEveryByte(state, stream, 1);
}

BENCHMARK(BM_Delegate_HundredSmallEntries_OneChunk);
BENCHMARK(BM_Delegate_LargeEntry_OneChunk);
BENCHMARK(BM_Delegate_LargeEntry_OneByteChunks);
BENCHMARK(BM_Reader_HundredSmallEntries_OneChunk);
BENCHMARK(BM_Reader_LargeEntry_OneChunk);
BENCHMARK(BM_Reader_LargeEntry_OneByteChunks);
BENCHMARK(BM_ReparseEveryByte_HundredSmallEntries);
BENCHMARK(BM_ReparseEveryByte_LargeEntry);
BENCHMARK(BM_Reader_LargeStatus_OneByteChunks);
BENCHMARK(BM_ReparseEveryByte_LargeStatus);

}  // namespace
