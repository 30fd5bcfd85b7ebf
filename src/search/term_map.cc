/*
 * Compiles sorted keys into a compact transducer image and answers look-ups and ordered walks
 * directly from its bytes. The builder keeps only the path of the latest key open; once a later
 * key diverges, the nodes below the split are written, or replaced by the address of an equal node
 * already written. Values are spread over the transitions, so a key's value is the sum of the
 * outputs on its path plus the final output of its last node. On the reading side, the decoder
 * unpacks one node at a time, and get, for_each and stream_fuzzy all move through it from the
 * root.
 */
#include "search/term_map.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "search/levenshtein.h"
#include "util/coding.h"
#include "util/crc32c.h"
#include "util/utf8.h"

namespace velkora::search {
namespace {

constexpr uint64_t kVersion = 3;
constexpr size_t kHeaderLen = 16;
// The 16-byte header plus the 20-byte version-3 trailer, with no nodes between them.
constexpr size_t kMinLen = 36;
// Each bucket holds two cells, so at most 20,000 written nodes are remembered for sharing.
constexpr size_t kRegistryBuckets = 10000;
constexpr size_t kIndexThreshold = 32;  // more transitions than this carry the 256-byte index

// The 63 common input bytes; index k + 1 is the byte at k.
constexpr std::string_view kCommon = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";

// Inverts kCommon at compile time: 't' maps to 1 and 'G' to 63. Bytes not in the list keep 0,
// which tells the writer to store the byte itself.
constexpr std::array<uint8_t, 256> make_common_index() {
  std::array<uint8_t, 256> t{};
  for (size_t k = 0; k < kCommon.size(); ++k) t[static_cast<uint8_t>(kCommon[k])] = static_cast<uint8_t>(k + 1);
  return t;
}
constexpr std::array<uint8_t, 256> kCommonIndex = make_common_index();
// The state byte has six bits for the index and 0 is taken, so 63 entries is the most it can name.
static_assert(kCommon.size() == 63);

// Bytes needed to hold v: 255 takes 1 and 256 takes 2. Zero still takes 1, so a zero delta
// occupies a real byte.
uint8_t bytes_for(uint64_t v) { return v == 0 ? 1 : static_cast<uint8_t>((std::bit_width(v) + 7) / 8); }

// Writes the low n bytes of v, least significant first; read_n is its inverse and yields 0 for n =
// 0.
void put_n(std::string* out, uint64_t v, uint8_t n) {
  for (uint8_t k = 0; k < n; ++k) out->push_back(static_cast<char>(v >> (8 * k)));
}

uint64_t read_n(const char* p, uint8_t n) {
  uint64_t v = 0;
  for (uint8_t k = 0; k < n; ++k) v |= uint64_t{static_cast<uint8_t>(p[k])} << (8 * k);
  return v;
}

struct Trans {
  uint8_t input = 0;
  uint64_t output = 0;
  uint64_t addr = 0;
  bool operator==(const Trans&) const = default;
};

struct BuilderNode {
  bool final = false;
  uint64_t final_output = 0;
  std::vector<Trans> trans;
  bool operator==(const BuilderNode&) const = default;
};

// A node on the path of the latest key. Its last transition stays open: input and output are
// known, but the target address is not until the child below has been compiled. has_last tells
// whether such a transition exists.
struct Unfinished {
  BuilderNode node;
  bool has_last = false;
  uint8_t last_input = 0;
  uint64_t last_output = 0;
};

// FNV-1a style mixing over whole 64-bit values instead of single bytes. It only picks a registry
// bucket; compile compares complete nodes, so a collision cannot merge different ones.
uint64_t node_hash(const BuilderNode& node) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001b3ULL; };
  mix(node.final ? 1 : 0);
  mix(node.final_output);
  for (const Trans& t : node.trans) {
    mix(t.input);
    mix(t.output);
    mix(t.addr);
  }
  return h;
}

}  // namespace

uint32_t mask_crc(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u; }

// ---- Building ----------------------------------------------------------------

struct TermMapBuilder::Impl {
  struct Cell {
    BuilderNode node;
    uint64_t addr = 0;
    bool used = false;
  };

  std::string out;
  // stack[i] is the node reached after i bytes of last_key; stack[0] is the root and stays until
  // finish.
  std::vector<Unfinished> stack;
  std::string last_key;
  // Tells "nothing inserted yet" from "the empty key was inserted", since last_key is empty in
  // both cases.
  bool any = false;
  uint64_t count = 0;
  std::vector<std::array<Cell, 2>> registry;

  Impl() : stack(1), registry(kRegistryBuckets) {
    out.reserve(10240);
    put_u64(&out, kVersion);
    put_u64(&out, 0);
  }

  // Appends one node in the smallest form that fits. Fields go out in the reverse of the order
  // decode reads them, because decoding starts at the state byte and moves down. With start 100, a
  // non-final node whose single transition is on 't' with output 300 and target 95 becomes 2C 01
  // (output), 05 (delta), 12 (sizes), 81 (state), and its address is 104.
  void write_node(const BuilderNode& node) {
    const uint64_t start = out.size();
    const size_t n = node.trans.size();
    if (n == 1 && !node.final) {
      const Trans& t = node.trans[0];
      const uint8_t common = kCommonIndex[t.input];
      // The target's state byte sits directly before this node, so no delta is needed. Address 0
      // is excluded because it denotes the empty final node and not a position in the image.
      if (t.output == 0 && t.addr != 0 && t.addr + 1 == start) {
        if (common == 0) out.push_back(static_cast<char>(t.input));
        out.push_back(static_cast<char>(0xC0 | common));
        return;
      }
      const uint8_t osize = t.output == 0 ? 0 : bytes_for(t.output);
      // A delta of 0 is reserved for target address 0. It cannot arise otherwise, as real targets
      // lie below start.
      const uint64_t delta = t.addr == 0 ? 0 : start - t.addr;
      const uint8_t tsize = bytes_for(delta);
      if (osize != 0) put_n(&out, t.output, osize);
      put_n(&out, delta, tsize);
      out.push_back(static_cast<char>((tsize << 4) | osize));
      if (common == 0) out.push_back(static_cast<char>(t.input));
      out.push_back(static_cast<char>(0x80 | common));
      return;
    }
    bool any_output = node.final && node.final_output != 0;
    // One width serves all outputs of the node and one width all deltas, so each transition's
    // entry can be found by multiplication. The widest value decides.
    uint8_t osize = node.final ? bytes_for(node.final_output) : 1;
    uint8_t tsize = 0;
    for (const Trans& t : node.trans) {
      any_output |= t.output != 0;
      osize = std::max(osize, bytes_for(t.output));
      tsize = std::max(tsize, bytes_for(t.addr == 0 ? 0 : start - t.addr));
    }
    if (!any_output) osize = 0;
    // Written even when the final output is 0 but some transition has an output: decode expects
    // this field whenever the node is final and the output width is not 0.
    if (node.final && osize != 0) put_n(&out, node.final_output, osize);
    if (osize != 0) {
      for (size_t i = n; i-- > 0;) put_n(&out, node.trans[i].output, osize);
    }
    for (size_t i = n; i-- > 0;) {
      const uint64_t addr = node.trans[i].addr;
      put_n(&out, addr == 0 ? 0 : start - addr, tsize);
    }
    for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>(node.trans[i].input));
    if (n > kIndexThreshold) {
      std::array<char, 256> index;
      index.fill(static_cast<char>(255));
      // Maps an input byte to its transition number; bytes without a transition keep the filler
      // 255.
      for (size_t i = 0; i < n; ++i) index[node.trans[i].input] = static_cast<char>(i);
      out.append(index.data(), index.size());
    }
    out.push_back(static_cast<char>((tsize << 4) | osize));
    const uint8_t low = (n >= 1 && n <= 63) ? static_cast<uint8_t>(n) : 0;
    // 256 does not fit in a byte, so it is stored as 1. That value is free here, because a count
    // of 1 goes into the state byte.
    if (low == 0) out.push_back(static_cast<char>(n == 256 ? 1 : n));
    out.push_back(static_cast<char>((node.final ? 0x40 : 0) | low));
  }

  // Returns the address of a node equal to this one, writing it only if the registry has none.
  // Children are compiled first, so their addresses are already fixed and equal fields mean equal
  // suffixes.
  uint64_t compile(const BuilderNode& node) {
    if (node.final && node.trans.empty() && node.final_output == 0) return 0;
    auto& bucket = registry[node_hash(node) % kRegistryBuckets];
    if (bucket[0].used && bucket[0].node == node) return bucket[0].addr;
    if (bucket[1].used && bucket[1].node == node) {
      std::swap(bucket[0], bucket[1]);
      return bucket[0].addr;
    }
    write_node(node);
    // The bucket keeps the most recently used cell first, so the older one is dropped here. A
    // forgotten node may be written again later, which costs space but not correctness.
    bucket[1] = std::move(bucket[0]);
    bucket[0] = Cell{node, out.size() - 1, true};
    return bucket[0].addr;
  }

  // Compiles every unfinished node deeper than `depth` and closes the open
  // transition of the node at `depth`.
  void compile_from(size_t depth) {
    // Stays empty for the deepest node, which has no open transition, and also when nothing lies
    // below `depth`; in that case the open transition is left alone.
    std::optional<uint64_t> addr;
    while (stack.size() > depth + 1) {
      Unfinished u = std::move(stack.back());
      stack.pop_back();
      if (addr) u.node.trans.push_back({u.last_input, u.last_output, *addr});
      addr = compile(u.node);
    }
    if (addr) {
      Unfinished& u = stack[depth];
      u.node.trans.push_back({u.last_input, u.last_output, *addr});
      u.has_last = false;
    }
  }

  // Moves `add` down one level after the transition into u gave it up. Every way on from the node
  // must receive it, meaning its final output, its closed transitions and the open one, or earlier
  // keys would change value.
  void add_prefix(Unfinished& u, uint64_t add) {
    if (u.node.final) u.node.final_output += add;
    for (Trans& t : u.node.trans) t.output += add;
    if (u.has_last) u.last_output += add;
  }
};

TermMapBuilder::TermMapBuilder() : impl_(std::make_unique<Impl>()) {}
TermMapBuilder::~TermMapBuilder() = default;

// Follows the prefix shared with the previous key, keeping on each transition the smaller of its
// output and the value left. With "ab" = 5 and then "ac" = 3, the transition on 'a' drops from 5
// to 3 and the surplus 2 moves to 'b'; 'c' gets 0, so the sums are still 5 and 3.
Status TermMapBuilder::insert(std::string_view key, uint64_t value) {
  Impl& m = *impl_;
  if (m.any && key <= std::string_view(m.last_key)) {
    return Error::invalid_input(key == m.last_key ? "duplicate key in term map" : "term map keys out of order");
  }
  m.any = true;
  m.last_key.assign(key);
  ++m.count;
  // The empty key passes the order check only as the first key, so the stack holds just the root
  // here.
  if (key.empty()) {
    m.stack[0].node.final = true;
    m.stack[0].node.final_output = value;
    return {};
  }
  size_t i = 0;
  while (i < key.size() && i + 1 < m.stack.size()) {
    Unfinished& u = m.stack[i];
    if (!u.has_last || u.last_input != static_cast<uint8_t>(key[i])) break;
    const uint64_t common = std::min(u.last_output, value);
    const uint64_t add = u.last_output - common;
    u.last_output = common;
    value -= common;
    if (add != 0) m.add_prefix(m.stack[i + 1], add);
    ++i;
  }
  // Must run before the new suffix is pushed, since it closes the old branch at the split. The key
  // is greater than the previous one and so never a prefix of it; at least one byte is left to
  // push, and it carries the remaining value.
  m.compile_from(i);
  for (size_t j = i; j < key.size(); ++j) {
    Unfinished& u = m.stack[j];
    u.has_last = true;
    u.last_input = static_cast<uint8_t>(key[j]);
    u.last_output = j == i ? value : 0;
    m.stack.emplace_back();
  }
  m.stack.back().node.final = true;
  m.stack.back().node.final_output = 0;
  return {};
}

// Closes the open path, compiles the root last and appends the trailer. With no keys the root is a
// non-final node of three zero bytes at 16 to 18, so its address is 18. The checksum is computed
// before its own four bytes are appended.
std::string TermMapBuilder::finish() {
  Impl& m = *impl_;
  m.compile_from(0);
  const uint64_t root = m.compile(m.stack[0].node);
  put_u64(&m.out, m.count);
  put_u64(&m.out, root);
  put_u32(&m.out, mask_crc(crc32c(m.out)));
  return std::move(m.out);
}

// ---- Reading -----------------------------------------------------------------

namespace {

// One decoded node; transitions are read on demand.
struct Node {
  uint64_t first = 0;  // position of its lowest byte
  bool final = false;
  uint64_t final_output = 0;
  uint32_t n = 0;
  uint8_t form = 0;  // 0 general, 1 one transition
  // One-transition and next-node forms.
  uint8_t input0 = 0;
  uint64_t output0 = 0;
  uint64_t target0 = 0;
  // General form.
  uint8_t tsize = 0;
  uint8_t osize = 0;
  uint64_t inputs_top = 0;  // transition i's input sits at inputs_top - 1 - i
  uint64_t deltas_top = 0;
  uint64_t outputs_top = 0;
  int64_t index_pos = -1;
};

// Reads nodes from the image at positions below end_, the first trailer byte. The version matters
// because version 1 nodes carry no 256-byte index.
class Decoder {
 public:
  Decoder(std::string_view b, uint64_t version, uint64_t end) : b_(b), version_(version), end_(end) {}

  uint8_t byte(uint64_t pos) const { return static_cast<uint8_t>(b_[pos]); }

  // Unpacks the node whose state byte is at `a`, moving p down field by field. Each step first
  // checks that enough bytes remain below p, which also keeps the unsigned subtractions from
  // wrapping. On false, *out is left unchanged.
  bool decode(uint64_t a, Node* out) const {
    Node nd;
    if (a == 0) {
      nd.final = true;
      *out = nd;
      return true;
    }
    if (a >= end_) return false;
    const uint8_t s = byte(a);
    uint64_t p = a;
    switch (s >> 6) {
      case 3: {  // next node
        nd.form = 1;
        nd.n = 1;
        const uint8_t idx = s & 63;
        if (idx != 0) {
          nd.input0 = static_cast<uint8_t>(kCommon[idx - 1]);
        } else {
          if (p < 1) return false;
          nd.input0 = byte(--p);
        }
        if (p < 1) return false;
        nd.first = p;
        // The target's state byte is the one just below this node's first byte.
        nd.target0 = p - 1;
        break;
      }
      case 2: {  // one transition
        nd.form = 1;
        nd.n = 1;
        const uint8_t idx = s & 63;
        if (idx != 0) {
          nd.input0 = static_cast<uint8_t>(kCommon[idx - 1]);
        } else {
          if (p < 1) return false;
          nd.input0 = byte(--p);
        }
        if (p < 1) return false;
        const uint8_t sizes = byte(--p);
        const uint8_t tsize = sizes >> 4, osize = sizes & 15;
        if (tsize > 8 || osize > 8 || p < uint64_t{tsize} + osize) return false;
        const uint64_t delta = read_n(b_.data() + p - tsize, tsize);
        p -= tsize;
        nd.output0 = osize == 0 ? 0 : read_n(b_.data() + p - osize, osize);
        p -= osize;
        nd.first = p;
        if (delta > p) return false;
        nd.target0 = delta == 0 ? 0 : p - delta;
        break;
      }
      default: {  // general
        nd.final = (s & 0x40) != 0;
        nd.n = s & 63;
        if (nd.n == 0) {
          if (p < 1) return false;
          const uint8_t cnt = byte(--p);
          nd.n = cnt == 1 ? 256 : cnt;
        }
        if (p < 1) return false;
        const uint8_t sizes = byte(--p);
        nd.tsize = sizes >> 4;
        nd.osize = sizes & 15;
        if (nd.tsize > 8 || nd.osize > 8) return false;
        if (version_ >= 2 && nd.n > kIndexThreshold) {
          if (p < 256) return false;
          p -= 256;
          nd.index_pos = static_cast<int64_t>(p);
        }
        if (p < nd.n) return false;
        // The arrays are only located here; input, transition and find read single entries later.
        // Transition 0 has the highest position in each array.
        nd.inputs_top = p;
        p -= nd.n;
        if (uint64_t{nd.n} * nd.tsize > p) return false;
        nd.deltas_top = p;
        p -= uint64_t{nd.n} * nd.tsize;
        if (nd.osize != 0) {
          if (uint64_t{nd.n} * nd.osize > p) return false;
          nd.outputs_top = p;
          p -= uint64_t{nd.n} * nd.osize;
          if (nd.final) {
            if (p < nd.osize) return false;
            nd.final_output = read_n(b_.data() + p - nd.osize, nd.osize);
            p -= nd.osize;
          }
        }
        nd.first = p;
      }
    }
    *out = nd;
    return true;
  }

  uint8_t input(const Node& nd, uint32_t i) const {
    return nd.form == 1 ? nd.input0 : byte(nd.inputs_top - 1 - i);
  }

  // Output and target of transition i (< n); false when the target does
  // not lie below the node.
  bool transition(const Node& nd, uint32_t i, uint64_t* output, uint64_t* target) const {
    if (nd.form == 1) {
      *output = nd.output0;
      *target = nd.target0;
      return true;
    }
    *output = nd.osize == 0 ? 0 : read_n(b_.data() + nd.outputs_top - uint64_t{i + 1} * nd.osize, nd.osize);
    const uint64_t delta = read_n(b_.data() + nd.deltas_top - uint64_t{i + 1} * nd.tsize, nd.tsize);
    // Targets lie strictly below the node's first byte, so addresses fall with each step and a
    // walk cannot loop.
    if (delta > nd.first) return false;
    *target = delta == 0 ? 0 : nd.first - delta;
    return true;
  }

  // The index of the transition on `in`; -1 when there is none.
  int find(const Node& nd, uint8_t in) const {
    if (nd.form == 1) return nd.input0 == in ? 0 : -1;
    if (nd.index_pos >= 0) {
      const uint8_t i = byte(static_cast<uint64_t>(nd.index_pos) + in);
      // The filler 255 is a valid transition number when n is 256, so the range test alone is not
      // enough; comparing the stored input settles it.
      return i < nd.n && input(nd, i) == in ? i : -1;
    }
    for (uint32_t i = 0; i < nd.n; ++i) {
      if (input(nd, i) == in) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::string_view b_;
  uint64_t version_;
  uint64_t end_;
};

// Length a UTF-8 lead byte announces; 1 for ASCII and for bytes that cannot
// lead a sequence.
size_t lead_length(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

// Feeds key bytes to a character automaton, a character at a time.
struct FuzzyState {
  uint32_t state = 0;
  uint8_t pend[4] = {};
  uint8_t npend = 0;
};

// Steps the automaton over the complete characters in st.pend and returns false once it is dead.
// Unless at_end is set, an incomplete character waits for more bytes, so at most three remain
// after a true result and feed has room for one more. A state that gave false must not be fed
// again.
bool drain(const LevenshteinAutomaton& aut, FuzzyState& st, bool at_end) {
  while (st.npend > 0) {
    if (st.npend < lead_length(st.pend[0]) && !at_end) return true;
    int32_t cp;
    const size_t len =
        next_code_point(std::string_view(reinterpret_cast<const char*>(st.pend), st.npend), &cp);
    // A valid character is one step; an invalid sequence of len bytes is len steps, one per byte.
    for (size_t k = 0; k < (cp < 0 ? len : 1); ++k) {
      const uint32_t c = cp < 0 ? LevenshteinAutomaton::invalid_byte_char(st.pend[k]) : static_cast<uint32_t>(cp);
      st.state = aut.step(st.state, c);
      if (st.state == LevenshteinAutomaton::kDead) return false;
    }
    std::copy(st.pend + len, st.pend + st.npend, st.pend);
    st.npend = static_cast<uint8_t>(st.npend - len);
  }
  return true;
}

// The step policy for a full walk: it carries no state and turns nothing away. walk needs St,
// init, feed and accept from a policy, where a false feed prunes the whole subtree.
struct AllKeys {
  struct St {};
  St init() const { return {}; }
  bool feed(St&, uint8_t) const { return true; }
  bool accept(const St&) const { return true; }
};

struct Fuzzy {
  const LevenshteinAutomaton& aut;
  using St = FuzzyState;
  St init() const { return {}; }
  bool feed(St& st, uint8_t b) const {
    st.pend[st.npend++] = b;
    return drain(aut, st, false);
  }
  bool accept(const St& st) const {
    // Works on a copy because flushing a half-read character is right only if the key ends here;
    // the walk still needs the pending bytes for longer keys.
    St copy = st;
    return drain(aut, copy, true) && aut.accepts(copy.state);
  }
};

}  // namespace

bool fuzzy_accepts(const LevenshteinAutomaton& aut, std::string_view key) {
  const Fuzzy fuzzy{aut};
  FuzzyState st = fuzzy.init();
  for (char ch : key) {
    if (!fuzzy.feed(st, static_cast<uint8_t>(ch))) return false;
  }
  return fuzzy.accept(st);
}

Result<TermMap> TermMap::open(std::string_view bytes, bool verify_checksum) {
  if (bytes.size() < kMinLen) return Error::invalid_data("term map too short");
  const uint64_t version = load_u64(bytes.data());
  if (version < 1 || version > 3) return Error::invalid_data("term map version not supported");
  const size_t trailer = version == 3 ? 20 : 16;
  const uint64_t end = bytes.size() - trailer;
  const uint64_t keys = load_u64(bytes.data() + end);
  const uint64_t root = load_u64(bytes.data() + end + 8);
  // Address 0 means the root is the empty final node, which happens when the only key is the empty
  // one with value 0. Such an image has no node bytes and is exactly 36 bytes long.
  if (root == 0 ? !(version == 3 && bytes.size() == kMinLen) : root >= end) {
    return Error::invalid_data("term map root address out of range");
  }
  if (version == 3 && verify_checksum) {
    if (mask_crc(crc32c(bytes.substr(0, bytes.size() - 4))) != load_u32(bytes.data() + bytes.size() - 4)) {
      return Error::invalid_data("term map checksum mismatch");
    }
  }
  return TermMap(bytes, version, end, root, keys);
}

// Adds up outputs along the key's path: with "ab" = 5 and "ac" = 3, looking up "ab" gives 3 + 2.
// The key counts as present only if the node reached is final.
std::optional<uint64_t> TermMap::get(std::string_view key) const {
  const Decoder dec(bytes_, version_, nodes_end_);
  Node node;
  if (!dec.decode(root_, &node)) return std::nullopt;
  uint64_t sum = 0;
  for (char ch : key) {
    const int i = dec.find(node, static_cast<uint8_t>(ch));
    uint64_t out, target;
    if (i < 0 || !dec.transition(node, static_cast<uint32_t>(i), &out, &target)) return std::nullopt;
    sum += out;
    if (!dec.decode(target, &node)) return std::nullopt;
  }
  if (!node.final) return std::nullopt;
  return sum + node.final_output;
}

// Depth-first walk with an explicit stack; transitions in stored (ascending)
// order, so keys come out in ascending byte order.
template <class Step>
bool TermMap::walk(Step&& step, absl::FunctionRef<void(std::string_view, uint64_t)> fn) const {
  using St = typename std::decay_t<Step>::St;
  // A node with children still to visit. key_len, sum and st describe the path up to the node, so
  // each child starts from them whatever its siblings did.
  struct Frame {
    Node node;
    uint32_t next = 0;
    size_t key_len = 0;
    uint64_t sum = 0;
    St st;
  };
  const Decoder dec(bytes_, version_, nodes_end_);
  Node root;
  if (!dec.decode(root_, &root)) return false;
  const St st0 = step.init();
  if (root.final && step.accept(st0)) fn({}, root.final_output);
  std::vector<Frame> stack;
  stack.push_back(Frame{root, 0, 0, 0, st0});
  std::string key;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.node.n) {
      stack.pop_back();
      continue;
    }
    const uint32_t i = f.next++;
    const uint8_t in = dec.input(f.node, i);
    St st = f.st;
    // Pruning comes before the target is decoded, so damage below an abandoned branch goes
    // unnoticed.
    if (!step.feed(st, in)) continue;
    uint64_t out, target;
    if (!dec.transition(f.node, i, &out, &target)) return false;
    Node child;
    if (!dec.decode(target, &child)) return false;
    // Cuts off what the previous sibling's subtree appended. The buffer is reused, so the key
    // passed to fn is valid only during the call.
    key.resize(f.key_len);
    key.push_back(static_cast<char>(in));
    const uint64_t sum = f.sum + out;
    if (child.final && step.accept(st)) fn(key, sum + child.final_output);
    // Pushing may move the stack's storage and invalidate f, so everything needed from f is read
    // before this. Nodes without transitions are already finished and get no frame.
    if (child.n > 0) stack.push_back(Frame{child, 0, key.size(), sum, st});
  }
  return true;
}

bool TermMap::for_each(absl::FunctionRef<void(std::string_view, uint64_t)> fn) const {
  return walk(AllKeys{}, fn);
}

bool TermMap::stream_fuzzy(const LevenshteinAutomaton& aut,
                           absl::FunctionRef<void(std::string_view, uint64_t)> fn) const {
  return walk(Fuzzy{aut}, fn);
}

}  // namespace velkora::search
