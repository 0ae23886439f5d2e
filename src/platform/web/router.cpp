// Route registration and the pattern trees.
#include "platform/web/router.hpp"

#include <algorithm>

#include "platform/text/ascii_case.hpp"
#include "platform/web/path.hpp"

namespace selatan::web {

// Registration lays each pattern out as a path of nodes in its method's tree, and lookup follows
// that path with a request's segments. Nodes only point at routes; routes_ owns each in its own
// allocation, so pointers given out by find and routes stay valid while routes are added, until
// the router is destroyed. Nothing here locks, so add must not overlap a lookup on another thread.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  const Route* route = nullptr;
};

namespace {

// The node type is deduced because Router::Node is private and cannot be named here. Null also
// covers a path that ends at an inner node.
const Route* walk(const auto& node, const std::vector<std::string>& segments, std::size_t depth) {
  if (depth == segments.size()) return node.route;
  if (auto child = node.fixed.find(segments[depth]); child != node.fixed.end()) {
    if (const Route* r = walk(*child->second, segments, depth + 1)) return r;
  }
  if (node.param) return walk(*node.param, segments, depth + 1);
  return nullptr;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

// Defaulted here, where Node is complete, as destroying the trees' unique_ptrs requires.
Router::Router() = default;
Router::~Router() = default;

bool Router::known_method(std::string_view m) {
  static constexpr std::string_view known[] = {"GET",  "POST", "PUT",   "DELETE", "PATCH",
                                               "OPTIONS", "HEAD", "TRACE", "CONNECT"};
  return std::find(std::begin(known), std::end(known), m) != std::end(known);
}

Result<void> Router::add(std::string_view method, std::string_view pattern, Handler handle, RouteClass kind) {
  const std::string upper = text::to_ascii_upper(method);
  const std::string where = "route " + quoted(method) + " " + quoted(pattern);
  if (!known_method(upper)) return fail(where + ": unknown HTTP method " + quoted(method));
  if (!handle) return fail(where + ": no handler");

  auto route = std::make_unique<Route>();
  route->method = upper;
  route->pattern = std::string(pattern);
  route->handle = std::move(handle);
  route->kind = kind;

  // Every segment is checked before the tree is touched, so a bad pattern leaves no nodes behind.
  auto segments = split_pattern(pattern);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (s.empty()) return fail(where + ": empty segment");
    if (s[0] == ':') {
      if (!is_param_segment(s)) return fail(where + ": bad parameter name " + quoted(s));
      for (const auto& p : route->params) {
        if (p.second == s) return fail(where + ": parameter " + quoted(s) + " appears twice");
      }
      // Segments "konsumen", ":id" store (1, ":id"), and find later reads segments[1].
      route->params.emplace_back(i, s);
    }
  }

  auto& root = trees_[upper];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  for (const auto& s : segments) {
    // Parameter names are not part of the tree: "/a/:x" and "/a/:y" end at one node, so the second
    // is refused below.
    auto& next = s[0] == ':' ? node->param : node->fixed[s];
    if (!next) next = std::make_unique<Node>();
    node = next.get();
  }
  if (node->route) {
    return fail(where + ": the same route as " + quoted(node->route->method) + " " +
                     quoted(node->route->pattern));
  }
  node->route = route.get();
  routes_.push_back(std::move(route));
  return {};
}

std::optional<Match> Router::find(std::string_view method, const std::vector<std::string>& segments) const {
  const Route* route = nullptr;
  if (auto tree = trees_.find(method); tree != trees_.end()) route = walk(*tree->second, segments, 0);
  // HEAD is answered as GET (the server leaves the body out) where no route of its own is given.
  if (!route && method == "HEAD")
    if (auto get = trees_.find("GET"); get != trees_.end()) route = walk(*get->second, segments, 0);
  if (!route) return std::nullopt;
  Match m;
  m.route = route;
  // The positions are in range, since walk returns a route only at a depth equal to the number of
  // segments.
  for (const auto& [position, name] : route->params) m.params.emplace_back(name, segments[position]);
  return m;
}

std::vector<const Route*> Router::routes() const {
  std::vector<const Route*> out;
  for (const auto& r : routes_) out.push_back(r.get());
  return out;
}

}  // namespace selatan::web
