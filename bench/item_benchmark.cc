// Item records: the heaviest data-service message, which query responses
// carry by the thousand.
//
// "ParseReused": parses one well-filled Item (strings, people, properties,
// capabilities, a two-level shortcut chain) into the same object again and
// again, as a response reader does after Clear; bytes per second.
// "Serialize": sizes and writes that Item.
// "IsInitialized": walks the required keys of that Item and its targets.
// "ParseThousand": parses 1000 such Items, one after the other, into one
// reused object, as a reader of a 1000-item response does.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zerin/dataservice/proto/item.pb.h"

namespace {

using ::orvel::ds::Item;

void Fill(Item* item, int serial) {
  item->set_id("item-" + std::to_string(serial));
  item->set_title("Quarterly report " + std::to_string(serial) + ".txt");
  item->set_mime_type("text/plain");
  item->add_parent("folder-1");
  item->add_parent("folder-2");
  item->set_create_date_millis(1700000000000 + serial);
  item->set_modified_date_millis(1700000500000 + serial);
  item->set_file_size(123456);
  item->set_starred(serial % 2 == 0);
  item->set_user_role(orvel::ds::WRITER);
  for (int i = 0; i < 3; ++i) {
    orvel::ds::Permission* owner = item->add_owner();
    owner->set_name("Owner " + std::to_string(i));
    owner->set_email("owner" + std::to_string(i) + "@example.invalid");
  }
  for (int i = 0; i < 4; ++i) {
    orvel::ds::LocalOnlyProperty* property = item->add_property();
    property->set_key("key-" + std::to_string(i));
    property->set_string_value("value");
  }
  orvel::ds::Capabilities* caps = item->mutable_capabilities();
  caps->set_can_edit(true);
  caps->set_can_comment(true);
  caps->set_can_share(true);
  caps->mutable_can_share_as()->set_reader(true);
  for (int i = 0; i < 8; ++i) item->add_parent_stable_id(1000 + i);
  item->set_md5_checksum("0123456789abcdef0123456789abcdef");
  Item* target = item->mutable_shortcut_details()->mutable_target_item();
  target->set_id("target-" + std::to_string(serial));
  target->set_title("Target");
  target->mutable_shortcut_details()->mutable_target_item()->set_id("deeper");
}

std::string Bytes(int serial) {
  Item item;
  Fill(&item, serial);
  return item.SerializeAsString();
}

void BM_ItemParseReused(benchmark::State& state) {
  const std::string bytes = Bytes(1);
  Item item;
  for (auto _ : state) {
    if (!item.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(item);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
}
BENCHMARK(BM_ItemParseReused);

void BM_ItemSerialize(benchmark::State& state) {
  Item item;
  Fill(&item, 1);
  std::string out;
  for (auto _ : state) {
    out.clear();
    item.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out.size());
}
BENCHMARK(BM_ItemSerialize);

void BM_ItemIsInitialized(benchmark::State& state) {
  Item item;
  Fill(&item, 1);
  for (auto _ : state) benchmark::DoNotOptimize(item.IsInitialized());
}
BENCHMARK(BM_ItemIsInitialized);

void BM_ItemParseThousand(benchmark::State& state) {
  std::vector<std::string> items;
  for (int i = 0; i < 1000; ++i) items.push_back(Bytes(i));
  Item item;
  for (auto _ : state) {
    for (const std::string& bytes : items) {
      if (!item.ParseFromString(bytes)) state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(item);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_ItemParseThousand);

}  // namespace
