/*
 * Turns a property's attribute struct into the path, codec pair and optional observe flag used for
 * CoAP, checking the path before it looks up the converter.
 */
#include "device/property/attributes.h"

#include "device/property/errors.h"

namespace device::property {

agentkit::Result<Attributes> ExtractServiceAttributes(const gateway::Property& property) {
  if (!property.has_attributes() || property.attributes().fields().empty()) return ErrAttributesMissing;
  const auto& fields = property.attributes().fields();
  const auto path = fields.find("path");
  if (path == fields.end() || path->second.kind_case() != google::protobuf::Value::kStringValue ||
      path->second.string_value().empty()) {
    return ErrPathAttributeMissing;
  }
  encoding::Converter converter = encoding::GetConverter(property.type());
  const auto observe = fields.find("observe");
  std::optional<bool> observed;
  // Only a real boolean counts: the text "true" leaves `observed` empty, which differs from false,
  // and is not an error.
  if (observe != fields.end() && observe->second.kind_case() == google::protobuf::Value::kBoolValue) {
    observed = observe->second.bool_value();
  }
  return Attributes{path->second.string_value(), std::move(converter.decode), std::move(converter.encode), observed};
}

}  // namespace device::property
