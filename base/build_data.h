// Facts about the build of the program: who built it, where, when, from
// which source state, with which tool and for which target. The stamp is
// generated into the build tree when the build is configured and is constant
// for the life of the process. Its values are neutral: no account or host
// name of the machine that built it.

#ifndef ZERIN_BASE_BUILD_DATA_H_
#define ZERIN_BASE_BUILD_DATA_H_

#include <cstdint>

namespace zerin {
namespace base {

// The stamp record. Every text is a terminated string (possibly empty).
struct BuildStamp {
  const char* builder;
  const char* build_tool;
  const char* build_id;           // a UUID in its 36-character form
  const char* client_root;
  const char* build_host;
  const char* build_label;        // may be empty
  const char* target_path;
  const char* client_status_marker;  // a parenthesised word; may be empty
  const char* build_time_text;    // "Built on <Mon> <day> <year> <time> (<secs>)"
  const char* depot_path;
  const char* client_info;        // may be empty
  const char* target_label;
  const char* platform;
  const char* fdo_type;
  const char* lto_type;
  const char* changelist_text;
  const char* auxiliary_number_text;
  int64_t changelist;
  int32_t auxiliary_number;       // -1 when unset
  int32_t client_state;           // 1: no local changes, 0: local changes
  int64_t timestamp;              // Unix seconds
  int32_t verifiable;             // 0 or 1
  int32_t other_build_flag;       // 0 or 1
  int64_t baseline_changelist;
};

// The accessors' rules over any stamp.
class BuildStampView {
 public:
  explicit constexpr BuildStampView(const BuildStamp& stamp) : stamp_(stamp) {}

  const char* Builder() const { return stamp_.builder; }
  const char* BuildTool() const { return stamp_.build_tool; }
  const char* BuildId() const { return stamp_.build_id; }
  const char* ClientRoot() const { return stamp_.client_root; }
  const char* BuildHost() const { return stamp_.build_host; }
  const char* TargetPath() const { return stamp_.target_path; }
  // Null when the slot is empty.
  const char* BuildLabel() const { return NullIfEmpty(stamp_.build_label); }
  const char* ClientStatusMarker() const {
    return NullIfEmpty(stamp_.client_status_marker);
  }
  const char* BuildTimeText() const { return stamp_.build_time_text; }
  int64_t Timestamp() const { return stamp_.timestamp; }
  // Null for -1, "<unknown>" for 0, else the number's text.
  const char* ChangelistText() const {
    return NumberText(stamp_.changelist, stamp_.changelist_text);
  }
  const char* AuxiliaryNumberText() const {
    return NumberText(stamp_.auxiliary_number, stamp_.auxiliary_number_text);
  }
  // The number when above 0, else -1.
  int32_t Changelist() const { return Clamp(stamp_.changelist); }
  int32_t BaselineChangelist() const { return Clamp(stamp_.baseline_changelist); }
  int32_t AuxiliaryNumber() const { return Clamp(stamp_.auxiliary_number); }
  // 0 without local changes, 1 with, 2 unknown.
  int ClientState() const;
  // "mint", "modified" or "unknown".
  const char* ClientStateName() const;
  const char* DepotPath() const { return stamp_.depot_path; }
  const char* ClientInfo() const { return NullIfEmpty(stamp_.client_info); }
  const char* TargetLabel() const { return stamp_.target_label; }
  const char* Platform() const { return stamp_.platform; }
  bool IsVerifiable() const { return stamp_.verifiable != 0; }
  bool OtherBuildFlag() const { return stamp_.other_build_flag != 0; }
  const char* FdoType() const { return stamp_.fdo_type; }
  const char* LtoType() const { return stamp_.lto_type; }

 private:
  static const char* NullIfEmpty(const char* text) {
    return text == nullptr || text[0] == '\0' ? nullptr : text;
  }
  static const char* NumberText(int64_t number, const char* text) {
    if (number == -1) return nullptr;
    if (number == 0) return "<unknown>";
    return text;
  }
  static int32_t Clamp(int64_t number) {
    return number > 0 ? static_cast<int32_t>(number) : -1;
  }

  const BuildStamp& stamp_;
};

// The stamp of this build.
const BuildStamp& LinkedBuildStamp();

// The accessors over this build's stamp; safe on any thread.
class BuildData {
 public:
  BuildData() = delete;

  static const char* Builder() { return View().Builder(); }
  static const char* BuildTool() { return View().BuildTool(); }
  static const char* BuildId() { return View().BuildId(); }
  static const char* ClientRoot() { return View().ClientRoot(); }
  static const char* BuildHost() { return View().BuildHost(); }
  static const char* TargetPath() { return View().TargetPath(); }
  static const char* BuildLabel() { return View().BuildLabel(); }
  static const char* ClientStatusMarker() { return View().ClientStatusMarker(); }
  static const char* BuildTimeText() { return View().BuildTimeText(); }
  static int64_t Timestamp() { return View().Timestamp(); }
  static const char* ChangelistText() { return View().ChangelistText(); }
  static const char* AuxiliaryNumberText() {
    return View().AuxiliaryNumberText();
  }
  static int32_t Changelist() { return View().Changelist(); }
  static int32_t BaselineChangelist() { return View().BaselineChangelist(); }
  static int32_t AuxiliaryNumber() { return View().AuxiliaryNumber(); }
  static int ClientState() { return View().ClientState(); }
  static const char* ClientStateName() { return View().ClientStateName(); }
  static const char* DepotPath() { return View().DepotPath(); }
  static const char* ClientInfo() { return View().ClientInfo(); }
  static const char* TargetLabel() { return View().TargetLabel(); }
  static const char* Platform() { return View().Platform(); }
  static bool IsVerifiable() { return View().IsVerifiable(); }
  static bool OtherBuildFlag() { return View().OtherBuildFlag(); }
  static const char* FdoType() { return View().FdoType(); }
  static const char* LtoType() { return View().LtoType(); }

 private:
  static BuildStampView View() { return BuildStampView(LinkedBuildStamp()); }
};

}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_BUILD_DATA_H_
