// Whether the `_key` members of some nodes are distinct, known from their
// keys: a node marked plain_key has as `_key` its key's text after the
// prefix up to the first "/", and distinct keys under one prefix have
// distinct texts.
#ifndef VELKORA_GRAPH_PLAIN_KEYS_H_
#define VELKORA_GRAPH_PLAIN_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velkora::core {
struct NodeData;
}  // namespace velkora::core

namespace velkora::query {

class PlainKeys {
 public:
  // Adds a distinct node whose record is an object when `object`. The node
  // must outlive the check.
  void add(const core::NodeData& d, bool object);
  // Room for `nodes` nodes.
  void reserve(size_t nodes);
  // Whether the `_key` members of the nodes added are all distinct; false
  // when that is not known (stopped included).
  bool distinct() const;

 private:
  // Past this many prefixes the texts are not compared.
  static constexpr size_t kMaxPrefixes = 8;

  bool plain_ = true;
  std::vector<std::string_view> prefixes_;
  std::vector<size_t> counts_;  // per prefix, its nodes
  // Per node, its prefix and the node: its text is hashed only when
  // texts under several prefixes are compared.
  std::vector<uint8_t> prefix_of_;
  std::vector<const core::NodeData*> nodes_;
};

}  // namespace velkora::query

#endif  // VELKORA_GRAPH_PLAIN_KEYS_H_
