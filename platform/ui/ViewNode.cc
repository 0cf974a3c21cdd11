#include "platform/ui/ViewNode.h"

#include <nlohmann/json.hpp>

namespace platform {
namespace {

nlohmann::json colorJSON(const ViewColor& color) {
  return {{"red", color.red}, {"green", color.green}, {"blue", color.blue}, {"alpha", color.alpha}};
}

// Builds one node's JSON object, then recurses into children in drawing order; optional fields
// that are empty are left out, and so are an empty action and empty properties.
nlohmann::json nodeJSON(const ViewNode& node) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = node.kind;
  out["id"] = node.id;
  if (node.text) out["text"] = *node.text;
  if (node.placeholder) out["placeholder"] = *node.placeholder;
  // Flags are written only when they differ from their defaults, so a reader must take a missing
  // key to mean enabled, not hidden and not selected.
  if (!node.enabled) out["enabled"] = false;
  if (node.hidden) out["hidden"] = true;
  if (node.selected) out["selected"] = true;
  if (node.textColor) out["textColor"] = colorJSON(*node.textColor);
  if (node.backgroundColor) out["backgroundColor"] = colorJSON(*node.backgroundColor);
  if (node.tintColor) out["tintColor"] = colorJSON(*node.tintColor);
  if (node.value) out["value"] = *node.value;
  if (node.minimum) out["minimum"] = *node.minimum;
  if (node.maximum) out["maximum"] = *node.maximum;
  if (!node.action.empty()) out["action"] = node.action;
  if (!node.properties.empty()) out["properties"] = node.properties;
  if (!node.children.empty()) {
    nlohmann::json children = nlohmann::json::array();
    for (const ViewNode& child : node.children) children.push_back(nodeJSON(child));
    out["children"] = std::move(children);
  }
  return out;
}

}  // namespace

// The returned reference points into the children vector, so a later add may reallocate it and
// leave the reference dangling.
ViewNode& ViewNode::add(ViewNode child) {
  children.push_back(std::move(child));
  return children.back();
}

// Searches this node first, then each child's whole subtree in order, so an earlier match hides
// any deeper or later one with the same id.
const ViewNode* ViewNode::find(const std::string& wanted) const {
  if (id == wanted) return this;
  for (const ViewNode& child : children) {
    if (const ViewNode* found = child.find(wanted)) return found;
  }
  return nullptr;
}

// Casting away const is allowed here because this overload is only reached through a non-const
// node.
ViewNode* ViewNode::find(const std::string& wanted) {
  return const_cast<ViewNode*>(static_cast<const ViewNode&>(*this).find(wanted));
}

// An indent of -1 gives compact one-line text, and non-ASCII characters stay as UTF-8 rather than
// being escaped.
std::string ViewNode::toJSON() const {
  // Texts come from documents and users; invalid UTF-8 is replaced, never thrown on.
  return nodeJSON(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace platform
