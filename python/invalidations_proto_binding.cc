// Bindings of the push authentication schema:
// zerin.client.proto.invalidations_proto.

#include <pybind11/pybind11.h>

#include <string>

#include "python/bindings.h"
#include "python/conversions.h"
#include "zerin/client/proto/invalidations.pb.h"

namespace zerin {

namespace py = pybind11;

namespace {

// The host stores these records between runs in their wire form, as bytes.
// Parsing reports whether the bytes were well formed, so that the host can
// tell corrupted stored data from good data.
template <typename Message>
void BindWireFormat(py::class_<Message>& message, const char* parse_doc,
                    const char* serialize_doc) {
  message
      .def(
          "ParseFromString",
          [](Message& self, const py::bytes& data) {
            // The Python bytes are copied into a std::string for the protobuf parser. The
            // resulting bool goes back to Python unchanged, so malformed stored data gives False
            // rather than an exception.
            return self.ParseFromString(static_cast<std::string>(data));
          },
          parse_doc, py::arg("data"))
      .def(
          "SerializeAsString",
          [](const Message& self) { return py::bytes(self.SerializeAsString()); },
          serialize_doc);
}

}  // namespace

// Fills the module with the QMX implementation enum and the two stored records, credentials and
// token. Each record gets the same pair of wire-format methods.
void init_invalidations_proto(py::module_& m) {
  m.doc() = "invalidations.proto.h bindings.";

  // Each enum value is exposed under the same name as its C++ constant, so Python code compares
  // against `QmxImplementationType.ZVT_STREAM` and so on.
  py::enum_<QmxImplementationType>(
      m, "QmxImplementationType",
      "Defines the enum for QMX implementation types.")
      .value("ZVT_STREAM", ZVT_STREAM)
      .value("ZVT_CONNECTION", ZVT_CONNECTION);

  // The class object is kept in a named variable so that `BindWireFormat` can add its parse and
  // serialize methods afterwards.
  py::class_<QmxCredentials> credentials(
      m, "QmxCredentials",
      "QMX Credentials (needed to use ZVT Connection API).");
  BindWireFormat(
      credentials,
      "Parses the credentials protocol buffer contained in a string.  Returns "
      "true on success.  This function takes a string in the "
      "(non-human-readable) binary wire format, matching the encoding output "
      "by SerializeAsString().",
      "Serializes the credentials protocol buffer and returns the string in "
      "the (non-human-readable) binary wire format, returning an empty string "
      "on error.");

  // The token gets the same wire-format pair as the credentials, plus a `value` accessor below.
  py::class_<QmxToken> token(m, "QmxToken", "Reusable QMX Token.");
  BindWireFormat(
      token,
      "Parses the token protocol buffer contained in a string.  Returns true "
      "on success.  This function takes a string in the (non-human-readable) "
      "binary wire format, matching the encoding output by "
      "SerializeAsString().",
      "Serializes the token protocol buffer and returns the string in the "
      "(non-human-readable) binary wire format, returning an empty string on "
      "error.");
  // The token's value is converted by `TextToPython`, the same conversion the module's other text
  // properties use, rather than being returned as raw bytes.
  token.def(
      "value",
      [](const QmxToken& self) { return internal::TextToPython(self.value()); },
      "Returns the value of the token.");
}

}  // namespace zerin
