// Feeds arbitrary bytes, cut into arbitrary chunks, to the stream transport's
// downstream reply: first to the frame reader alone, checking that the
// chunking changes nothing and that it never holds more than one frame, then
// to a whole downstream request, checking that it ends exactly once.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/base/instrumentation.h"
#include "client/common/metrics_delegate.h"
#include "fuzz/quiet_log.h"
#include "invalidations/http/zvt_stream_frame_reader.h"
#include "invalidations/testing/fake_http_client.h"
#include "invalidations/testing/fake_network_delegate.h"
#include "invalidations/transports/zvt_stream.h"

namespace {

using ::zerin::invalidations::internal::ZvtStreamFrameReader;

// Traps at once on a failed condition, which the fuzzer reports as a crash. The condition is
// evaluated once.
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) __builtin_trap(); \
  } while (false)

// The frames a reader handed over, in order, plus its error after the last chunk it read, so a
// chunked read can be compared with a whole one.
struct ReadResult {
  std::vector<std::string> frames;
  ZvtStreamFrameReader::Error error = ZvtStreamFrameReader::Error::kNone;
};

// Feeds the chunks to one reader in order. Each frame must be non-empty and within kMaxFrameSize,
// and after each chunk the buffered bytes must also stay within that limit. The callback returns
// true so that reading goes on. Stops at the first chunk for which Read returns false, which must
// leave an error set.
ReadResult ReadAll(const std::vector<std::string>& chunks) {
  ReadResult result;
  ZvtStreamFrameReader reader;
  for (const std::string& chunk : chunks) {
    bool read = reader.Read(chunk, [&](std::string_view frame) {
      FUZZ_CHECK(!frame.empty());
      FUZZ_CHECK(static_cast<int64_t>(frame.size()) <=
                 ZvtStreamFrameReader::kMaxFrameSize);
      result.frames.emplace_back(frame);
      return true;
    });
    FUZZ_CHECK(reader.buffered_size() <= ZvtStreamFrameReader::kMaxFrameSize);
    if (!read) {
      FUZZ_CHECK(reader.error() != ZvtStreamFrameReader::Error::kNone);
      break;
    }
  }
  // Taken after the loop, so both an early stop and a full read record the reader's final error.
  result.error = reader.error();
  return result;
}

// Drives a whole downstream request through the delegate of a real Connect. No message may arrive
// after an end callback, and exactly one end callback must have run once the request completes.
void FuzzStream(int http_code, const std::vector<std::string>& chunks,
                const std::vector<bool>& group_with_next) {
  zerin::testing::FakeNetworkDelegate network;
  zerin::MetricsDelegate metrics;
  zerin::testing::FakeHttpClient http;
  auto transport = zerin::invalidations::ZvtStream::Create(
      "123456789012", "https://stream.push.invalid", 60, &network, &metrics,
      &http);
  zerin::invalidations::QmxAuthData auth_data;
  auth_data.token.set_value("T1");
  int ends = 0;
  transport->Connect(
      auth_data, [](orvel::ds::Status) {}, [] { return false; },
      [&](const std::string&, const std::string&, const Json::Value&) {
        FUZZ_CHECK(ends == 0);
      },
      [&] { ++ends; }, [&](orvel::ds::Status) { ++ends; });
  // Connect must have started exactly one request, still open, whose delegate receives everything
  // below.
  FUZZ_CHECK(http.size() == 1 && !http.last().completed());
  zerin::HttpDelegate* delegate = http.last().delegate();

  // A code of 0 or -1 sends no code, so the data arrive without one.
  if (http_code > 0) delegate->OnResponseCodeReceived(http_code);
  zerin::ChunkedBuffer pending;
  bool cancelled = false;
  for (size_t i = 0; i < chunks.size() && !cancelled; ++i) {
    pending.Append(zerin::Buffer(chunks[i].data(),
                                 static_cast<int64_t>(chunks[i].size())));
    // A flagged chunk joins the following ones in one buffer. For example, flags [true, false,
    // true] on three chunks send chunks 0 and 1 together, then chunk 2 alone because it is the
    // last.
    if (group_with_next[i] && i + 1 < chunks.size()) continue;
    // A false return is the delegate asking to cancel, and the remaining chunks are not sent.
    cancelled = !delegate->OnResponseDataChunkReceived(std::move(pending));
    pending = zerin::ChunkedBuffer();
  }
  http.last().Complete(cancelled ? orvel::ds::CANCELLED : orvel::ds::SUCCESS);
  FUZZ_CHECK(ends == 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Log lines cost time and say nothing here.
  zerin::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  // Half the inputs take 200 so that most runs reach the data path.
  const int http_code = provider.ConsumeBool()
                            ? 200
                            : provider.ConsumeIntegralInRange<int>(-1, 600);
  std::vector<std::string> chunks;
  std::vector<bool> group_with_next;
  std::string whole;
  while (provider.remaining_bytes() > 0) {
    // Zero-length chunks are allowed, and the last chunk may be shorter when the input runs out.
    size_t length = provider.ConsumeIntegralInRange<size_t>(0, 512);
    group_with_next.push_back(provider.ConsumeBool());
    chunks.push_back(provider.ConsumeBytesAsString(length));
    whole += chunks.back();
  }

  // The chunking must not change what the reader sees.
  ReadResult split = ReadAll(chunks);
  // The same bytes as one chunk must give the same frames and the same error.
  ReadResult joined = ReadAll({whole});
  FUZZ_CHECK(split.frames == joined.frames);
  FUZZ_CHECK(split.error == joined.error);

  FuzzStream(http_code, chunks, group_with_next);
  return 0;
}
