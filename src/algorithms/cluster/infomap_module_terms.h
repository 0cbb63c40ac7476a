// The Infomap search's working state: the graph as ascending rows and the codelength kept by
// module, with the O(1) estimates the search takes its choices from.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/cluster/cluster_partition.h"
#include "algorithms/cluster/infomap_bounds.h"

namespace kw::algorithms::infomap_search {

using infomap_bounds::Bounded;
using infomap_bounds::entropy_term;
using infomap_bounds::kUnit;

// Out-sets and link-sets as ascending rows of distinct node indices.
struct InfomapGraph {
  std::vector<std::vector<uint64_t>> out;
  std::vector<std::vector<uint64_t>> link;
  std::vector<std::vector<uint64_t>> components;
  bool directed = false;
};

// The search's codelength kept by module: each module's exit and visit flow and their two
// entropy terms. A move or a merge changes the terms of the two modules it touches only (a
// node's exit share depends on its own module's size and on which of its out-neighbours share
// that module). A candidate's exact codelength recomputes those two modules in component order
// and sums the kept terms in ascending module order, the bits the whole codelength would give;
// its estimate takes the two modules from their totals and the sums from running totals in
// O(1), with a bound on the distance between the two.
class ModuleTerms final {
 public:
  // Node and module entries are kept by component position (a module by its id's position), so
  // the room is that of the largest component.
  ModuleTerms(const InfomapGraph& graph, const std::vector<double>& flow,
              std::vector<uint64_t>& module)
      : graph_(graph), flow_(flow), module_(module) {
    position_.assign(graph.out.size(), 0);
  }

  // Takes up a component whose flow is final.
  void start(const std::vector<uint64_t>& component) {
    component_ = &component;
    for (uint64_t p = 0; p < component.size(); ++p) position_[component[p]] = p;
    const size_t size = component.size();
    live_.clear();
    members_.resize(std::max(members_.size(), size));
    for (size_t p = 0; p < size; ++p) members_[p].clear();
    kept_.assign(size, Kept{});
    external_.assign(size, 0);
    marked_.assign(size, 0);
    touched_.assign(size, Touched{});
    certificates_.assign(size, Certificate{});
    stamp_ = 0;
    if (graph_.directed) in_.resize(std::max(in_.size(), size));
    out_ = FlatRows(graph_.out, component);
    link_ = FlatRows(graph_.link, component);
    if (graph_.directed) {
      for (const uint64_t v : component) in_[position_[v]].clear();
      for (const uint64_t v : component) {
        for (const uint64_t w : graph_.out[v]) in_[position_[w]].push_back(v);
      }
    }
    entropy_ = 0.0;
    for (const uint64_t v : component) entropy_ += entropy_term(flow_[v]);
    share_.assign(size, 0.0);
    for (uint64_t p = 0; p < size; ++p) {
      const uint64_t degree = out_.row_at(p).size();
      if (degree != 0) share_[p] = flow_[component[p]] / static_cast<double>(degree);
    }
  }

  // Everything from the assignment; moves, relabellings and merges keep it up to date after.
  AlgoStatus rebuild() {
    KW_ASSIGN_OR_RETURN(n_, to_infomap_index(component_->size(), "component node count"));
    for (const uint64_t m : live_) members_[position_[m]].clear();
    live_.clear();
    for (const uint64_t v : *component_) members_[position_[module_[v]]].push_back(v);
    for (const uint64_t v : *component_) {
      if (!members_[position_[v]].empty()) live_.push_back(v);
    }
    std::ranges::sort(live_);
    unused_.assign((component_->size() + 63) / 64, 0);
    for (uint64_t p = 0; p < component_->size(); ++p) {
      if (members_[position_[(*component_)[p]]].empty()) set_unused(p, true);
    }
    for (const uint64_t v : *component_) {
      uint64_t external = 0;
      for (const uint64_t w : out_row(v)) external += module_[w] != module_[v];
      external_[position_[v]] = external;
    }
    std::ranges::fill(kept_, Kept{});
    for (const uint64_t m : live_) store(m, terms_of(members_[position_[m]], Change::kNone));
    sum_prefixes(0);
    return {};
  }

  uint64_t size(uint64_t m) const { return members_[position_[m]].size(); }

  // Every module takes the smallest index among its members as its id; its members and terms
  // go with it unchanged.
  void relabel() {
    renamed_.clear();
    for (const uint64_t m : live_) {
      if (kept_[position_[m]].terms.smallest != m) renamed_.push_back(m);
    }
    if (renamed_.empty()) return;
    // Lift the renamed modules out first: a new id may still name another renamed module.
    held_members_.resize(std::max(held_members_.size(), renamed_.size()));
    held_kept_.resize(renamed_.size());
    for (size_t i = 0; i < renamed_.size(); ++i) {
      const uint64_t at = position_[renamed_[i]];
      held_members_[i].clear();
      held_members_[i].swap(members_[at]);
      held_kept_[i] = kept_[at];
      kept_[at] = Kept{};
      set_unused(at, true);
    }
    for (size_t i = 0; i < renamed_.size(); ++i) {
      const uint64_t id = held_kept_[i].terms.smallest;
      const uint64_t at = position_[id];
      members_[at].swap(held_members_[i]);
      kept_[at] = held_kept_[i];
      set_unused(at, false);
      for (const uint64_t u : members_[at]) module_[u] = id;
    }
    live_.clear();
    for (const uint64_t v : *component_) {
      if (!members_[position_[v]].empty()) live_.push_back(v);
    }
    std::ranges::sort(live_);
    sum_prefixes(0);
  }

  // Module b joins module a.
  void merge(uint64_t a, uint64_t b) {
    forget(a);
    forget(b);
    auto& into = members_[position_[a]];
    auto& from = members_[position_[b]];
    for (const auto& [members, other] : {std::pair{&into, b}, std::pair{&from, a}}) {
      for (const uint64_t u : *members) {
        for (const uint64_t w : out_row(u)) external_[position_[u]] -= module_[w] == other;
      }
    }
    for (const uint64_t u : from) module_[u] = a;
    merged_.clear();
    const auto by_position = [&](uint64_t u) { return position_[u]; };
    std::ranges::merge(into, from, std::back_inserter(merged_), {}, by_position, by_position);
    into.swap(merged_);
    from.clear();
    const size_t index =
        static_cast<size_t>(std::ranges::lower_bound(live_, a) - live_.begin());
    update(index, kept_[position_[b]], Kept{});
    kept_[position_[b]] = Kept{};
    live_.erase(std::ranges::find(live_, b));
    set_unused(position_[b], true);
    const Kept before = kept_[position_[a]];
    store(a, terms_of(into, Change::kNone));
    update(index, before, kept_[position_[a]]);
  }

  // The first node of the component in component order whose index names no module.
  std::optional<uint64_t> first_unused() const {
    for (size_t w = 0; w < unused_.size(); ++w) {
      if (unused_[w] != 0) return (*component_)[w * 64 + std::countr_zero(unused_[w])];
    }
    return std::nullopt;
  }

  std::span<const uint64_t> links(uint64_t v) const { return link_.row_at(position_[v]); }

  AlgoResult<double> length() { return sum({kNoKey, {}}, {kNoKey, {}}); }

  // An interval holding what length() would give, from the totals in O(1); the same until the
  // totals change.
  Bounded length_estimate() {
    if (length_version_ == version_) return length_cache_;
    length_version_ = version_;
    const Prefix& t = totals_.sums;
    const double additions = static_cast<double>(live_.size()) + 4.0;
    const double q_error = additions * kUnit * t.exit + totals_.q_error;
    const double s1_error = additions * kUnit * t.exit_size + totals_.s1_error;
    const double s3_error = additions * kUnit * t.total_size + totals_.s3_error;
    const double q = std::max(t.exit, 0.0);
    const double hq = entropy_term(q);
    const double hq_error = infomap_bounds::entropy_error(q, hq, q_error);
    const double length = ((hq - 2.0 * t.exit_term) - entropy_) + t.total_term;
    const double size = std::fabs(hq) + hq_error + 2.0 * t.exit_size + std::fabs(entropy_) +
                        t.total_size;
    length_cache_ =
        Bounded::around(length, hq_error + 2.0 * s1_error + s3_error + 8.0 * kUnit * size);
    return length_cache_;
  }

  // Before the candidates of v: v's module without v.
  void begin_node(uint64_t v) {
    ++stamp_;
    for (const uint64_t u : sources(v)) {
      marked_[position_[u]] = stamp_;
      Touched& t = touched(module_[u]);
      t.inflow += share_[position_[u]];
      ++t.sources;
    }
    for (const uint64_t w : out_row(v)) ++touched(module_[w]).targets;
    node_ = v;
    left_ready_ = false;
    left_estimate_ = entropy_terms(left_module());
  }

  // The smallest index of module `to` with the node begun in it.
  uint64_t smallest_with(uint64_t to) const {
    return std::min(node_, kept_[position_[to]].terms.smallest);
  }

  // An interval holding what moved_length(to) would give, from the kept totals in O(1), with
  // the most the move changes the total exit by (`shift`) and the magnitude the two changed
  // modules' terms add to a sum (`extra`).
  Bounded moved_estimate(uint64_t to, double& shift, double& extra) const {
    const uint64_t at = position_[to];
    const Touched none;
    const Touched& t = touched_[at].stamp == stamp_ ? touched_[at] : none;
    Terms joined = kept_[at].terms;
    const double f = flow_[node_];
    const uint64_t degree = out_row(node_).size();
    double leaving_size = joined.leaving + t.inflow;
    joined.leaving -= t.inflow;
    if (degree != 0) {
      const double own =
          (static_cast<double>(degree - t.targets) / static_cast<double>(degree)) * f;
      joined.linked += f;
      joined.leaving += own;
      leaving_size += own;
    } else {
      joined.dangling += f;
    }
    joined.visit += f;
    const uint64_t count = size(to) + 1;
    Terms magnitude = joined;
    magnitude.leaving = leaving_size;
    const EstimatedTerms moved =
        entropy_terms(estimate_module(count, joined, magnitude, count + t.sources));
    const EstimatedTerms& left = left_estimate_;
    const double before = kept_[position_[module_[node_]]].terms.exit + kept_[at].terms.exit;
    const double after = left.exit + moved.exit;
    shift = std::fabs(after - before) + left.exit_error + moved.exit_error +
            4.0 * kUnit * (after + before);
    extra = std::max({after + left.exit_error + moved.exit_error,
                      std::fabs(left.exit_term) + left.exit_term_error +
                          std::fabs(moved.exit_term) + moved.exit_term_error,
                      std::fabs(left.total_term) + left.total_term_error +
                          std::fabs(moved.total_term) + moved.total_term_error});
    return estimate(module_[node_], to, &left, moved);
  }

  // The codelength with v (the node begun) moved into module `to`.
  AlgoResult<double> moved_length(uint64_t to) {
    if (!left_ready_) {
      left_ = terms_of(members_[position_[module_[node_]]], Change::kLeaves);
      left_ready_ = true;
    }
    const Terms joined = terms_of(members_[position_[to]], Change::kJoins, to);
    return sum({module_[node_], left_}, {to, joined});
  }

  void move(uint64_t v, uint64_t to) {
    const uint64_t own = module_[v];
    for (const uint64_t u : sources(v)) {
      if (module_[u] == own) ++external_[position_[u]];
      if (module_[u] == to) --external_[position_[u]];
    }
    auto& from = members_[position_[own]];
    from.erase(std::ranges::find(from, v));
    auto& into = members_[position_[to]];
    into.insert(std::ranges::upper_bound(into, position_[v], {},
                                         [&](uint64_t u) { return position_[u]; }),
                v);
    module_[v] = to;
    uint64_t external = 0;
    for (const uint64_t w : out_row(v)) external += module_[w] != to;
    external_[position_[v]] = external;
    if (from.empty()) {
      live_.erase(std::ranges::find(live_, own));
      set_unused(position_[own], true);
    }
    if (into.size() == 1) {
      live_.insert(std::ranges::upper_bound(live_, to), to);
      set_unused(position_[to], false);
    }
    const size_t index =
        static_cast<size_t>(std::ranges::lower_bound(live_, std::min(own, to)) - live_.begin());
    for (const uint64_t m : {own, to}) {
      const Kept before = kept_[position_[m]];
      store(m, terms_of(members_[position_[m]], Change::kNone));
      update(index, before, kept_[position_[m]]);
    }
    forget(own);
    forget(to);
  }

  // What a node's last look at its candidates showed when every one came out clearly longer: a
  // lower bound on how much longer, less the rounding of the sums on both sides, and what the
  // bound rests on. It holds while the node's module and the modules of its links keep their
  // members: a move's change of codelength is then fixed but for h(q + shift) - h(q) of the
  // total exit q, which moves by at most |shift| |q' - q| / (min q ln 2) when q becomes q'.
  struct Certificate {
    bool valid = false;
    double margin = 0.0;
    double shift = 0.0;  // the largest |change of the total exit| over the candidates
    double extra = 0.0;  // the largest magnitude the changed modules' terms add to a sum
    double q = 0.0;
    double q_error = 0.0;
    uint64_t candidates = 0;
  };

  // The bound on the distance of a codelength as the ordered sums give it from the exact sum
  // of the terms they add, for the live modules with up to `extra` more magnitude in each sum
  // and the total exit moved by up to `shift`.
  double kept_error(double shift, double extra) const {
    const Prefix& t = totals_.sums;
    const double additions = static_cast<double>(live_.size()) + 4.0;
    const double q_error = additions * kUnit * (t.exit + extra);
    const double lo = t.exit - totals_.q_error - q_error - shift;
    const double hi = t.exit + totals_.q_error + q_error + shift;
    if (!(lo > 0.0)) return std::numeric_limits<double>::infinity();
    const double slope =
        static_cast<double>(std::max(std::abs(std::ilogb(lo)), std::abs(std::ilogb(hi)))) + 2.5;
    const double h = std::max(std::fabs(entropy_term(hi)), 0.54);
    const double s1 = t.exit_size + extra;
    const double s3 = t.total_size + extra;
    return 2.0 * (slope * q_error + 12.0 * kUnit * h) + 2.0 * additions * kUnit * s1 +
           additions * kUnit * s3 + 8.0 * kUnit * (h + 2.0 * s1 + std::fabs(entropy_) + s3);
  }

  void certify(uint64_t v, double margin, double shift, double extra, uint64_t candidates) {
    certificates_[position_[v]] = {
        true, margin, shift, extra, totals_.sums.exit, totals_.q_error, candidates};
  }

  // Whether v's certificate still shows every candidate longer than `length` (its codelength
  // as it stands) by more than the tolerance, and so v stays; its number of candidates.
  std::optional<uint64_t> settled(uint64_t v, double length, double tolerance) const {
    const Certificate& c = certificates_[position_[v]];
    if (!c.valid) return std::nullopt;
    const Prefix& t = totals_.sums;
    const double q_error = totals_.q_error;
    const double moved = std::fabs(t.exit - c.q) + c.q_error + q_error;
    const double least = std::min(t.exit, c.q) - std::max(q_error, c.q_error) - c.shift;
    if (!(least > 0.0)) return std::nullopt;
    const double drift = 1.01 * moved * c.shift / (least * std::numbers::ln2);
    // The candidate's side and the current codelength's, the former the larger.
    const double left = c.margin - drift - 2.0 * kept_error(c.shift, c.extra);
    if (!(left > tolerance * 1.01 + 8.0 * kUnit * (std::fabs(length) + 1.0))) return std::nullopt;
    return c.candidates;
  }

  // Drops the certificates of module m's members and of the nodes linked to them, whose
  // candidates it is among.
  void forget(uint64_t m) {
    for (const uint64_t u : members_[position_[m]]) {
      certificates_[position_[u]].valid = false;
      for (const uint64_t w : links(u)) certificates_[position_[w]].valid = false;
    }
  }

  // The codelength with module b joined to module a.
  AlgoResult<double> merged_length(uint64_t a, uint64_t b) {
    merged_.clear();
    const auto by_position = [&](uint64_t u) { return position_[u]; };
    std::ranges::merge(members_[position_[a]], members_[position_[b]],
                       std::back_inserter(merged_), {}, by_position, by_position);
    const Terms joined = terms_of(merged_, Change::kMerges, a, b);
    return sum({a, joined}, {b, Terms{}});
  }

  // A pair of linked modules a < b with the summed (1 / out-degree) * flow of the links between
  // them, which their merge takes off the leaving flow.
  struct Pair {
    uint64_t a = 0;
    uint64_t b = 0;
    double cross = 0.0;
    uint64_t links = 0;
  };

  // The linked pairs in ascending order: per live module a in ascending order, the modules
  // b > a that its members' out-links reach or that reach them.
  void pairs(std::vector<Pair>& out) {
    out.clear();
    for (const uint64_t a : live_) {
      ++stamp_;
      reached_.clear();
      const auto reach = [&](uint64_t w, double share, uint64_t links) {
        const uint64_t b = module_[w];
        if (b <= a) return;
        Touched& t = touched(b);
        if (t.sources == 0) reached_.push_back(b);
        t.inflow += share;
        t.sources += links;
      };
      for (const uint64_t u : members_[position_[a]]) {
        if (graph_.directed) {
          for (const uint64_t w : out_row(u)) reach(w, share_[position_[u]], 1);
          for (const uint64_t w : sources(u)) reach(w, share_[position_[w]], 1);
        } else {
          // A link is an out-link both ways.
          for (const uint64_t w : out_row(u)) {
            reach(w, share_[position_[u]] + share_[position_[w]], 2);
          }
        }
      }
      std::ranges::sort(reached_);
      for (const uint64_t b : reached_) {
        const Touched& t = touched_[position_[b]];
        out.push_back({a, b, t.inflow, t.sources});
      }
    }
  }

  // An interval holding what merged_length(a, b) would give, from the kept totals in O(1).
  Bounded merged_estimate(const Pair& pair) const {
    const Terms& ta = kept_[position_[pair.a]].terms;
    const Terms& tb = kept_[position_[pair.b]].terms;
    Terms joined;
    joined.linked = ta.linked + tb.linked;
    joined.dangling = ta.dangling + tb.dangling;
    joined.leaving = (ta.leaving + tb.leaving) - pair.cross;
    joined.visit = ta.visit + tb.visit;
    const uint64_t count = size(pair.a) + size(pair.b);
    Terms magnitude = joined;
    magnitude.leaving = ta.leaving + tb.leaving + pair.cross;
    return estimate(pair.a, pair.b, nullptr,
                    entropy_terms(estimate_module(count, joined, magnitude, count + pair.links)));
  }

 private:
  static constexpr uint64_t kNoKey = std::numeric_limits<uint64_t>::max();

  struct Terms {
    double exit = 0.0;
    double visit = 0.0;
    // For the estimates: the flow of the members with and without out-links, the sum of
    // (external / out-degree) * flow, and the smallest member index.
    double linked = 0.0;
    double dangling = 0.0;
    double leaving = 0.0;
    uint64_t smallest = kNoKey;
  };

  struct Kept {
    Terms terms;
    double exit_term = 0.0;
    double total_term = 0.0;
  };

  struct Prefix {
    double exit = 0.0;
    double exit_term = 0.0;
    double total_term = 0.0;
    double exit_size = 0.0;  // the sums of the entropy terms' magnitudes
    double total_size = 0.0;
  };

  // An estimated module: its exit and visit flow, each with a bound on its distance from what
  // terms_of gives.
  struct ModuleEstimate {
    double exit = 0.0;
    double exit_error = 0.0;
    double visit = 0.0;
    double visit_error = 0.0;
  };

  // What the node begun adds to a module: the (1 / out-degree) * flow of its members that link
  // to it and their number, and the number of its out-links into the module.
  struct Touched {
    uint64_t stamp = 0;
    double inflow = 0.0;
    uint64_t sources = 0;
    uint64_t targets = 0;
  };

  Touched& touched(uint64_t m) {
    Touched& t = touched_[position_[m]];
    if (t.stamp != stamp_) t = {stamp_, 0.0, 0, 0};
    return t;
  }

  // The exit and visit flow of a module of `count` members from its totals (`size`: the sums
  // of the magnitudes that made up each total; `summed`: how many terms they hold). Both
  // terms_of's ordered sum and this one are within (terms + a few) units of the exact value,
  // every term being non-negative.
  ModuleEstimate estimate_module(uint64_t count, const Terms& t, const Terms& size,
                                 uint64_t summed) const {
    const double ratio = static_cast<double>(component_->size() - count) / n_;
    double exit = 0.0;
    double exit_size = 0.0;
    if (graph_.directed) {
      exit = ratio * (0.15 * t.linked + t.dangling) + 0.85 * t.leaving;
      exit_size = ratio * (0.15 * size.linked + size.dangling) + 0.85 * size.leaving;
    } else {
      exit = ratio * t.dangling + t.leaving;
      exit_size = ratio * size.dangling + size.leaving;
    }
    // Flows are never negative; a cancelled estimate moves only closer to the value.
    const double terms = static_cast<double>(summed) + 12.0;
    return {std::max(exit, 0.0), 2.02 * terms * kUnit * exit_size, std::max(t.visit, 0.0),
            (2.0 * static_cast<double>(summed) + 6.0) * kUnit * size.visit};
  }

  // v's module without v (the node begun), from its totals; exactly nothing when v is alone.
  ModuleEstimate left_module() const {
    const uint64_t own = module_[node_];
    const uint64_t count = size(own) - 1;
    if (count == 0) return {};
    const uint64_t at = position_[own];
    const Touched none;
    const Touched& t = touched_[at].stamp == stamp_ ? touched_[at] : none;
    const Terms& kept = kept_[at].terms;
    Terms left = kept;
    Terms magnitude = kept;
    const double f = flow_[node_];
    const uint64_t degree = out_row(node_).size();
    left.leaving += t.inflow;
    magnitude.leaving += t.inflow;
    if (degree != 0) {
      const double own_share =
          (static_cast<double>(external_[position_[node_]]) / static_cast<double>(degree)) * f;
      left.linked -= f;
      left.leaving -= own_share;
      magnitude.leaving += own_share;
    } else {
      left.dangling -= f;
    }
    left.linked = std::max(left.linked, 0.0);
    left.dangling = std::max(left.dangling, 0.0);
    left.visit -= f;
    return estimate_module(count, left, magnitude, count + 1 + t.sources);
  }

  // An estimated module's entropy terms, each with a bound on its distance from the ordered
  // sum's.
  struct EstimatedTerms {
    double exit = 0.0;
    double exit_error = 0.0;
    double exit_term = 0.0;
    double exit_term_error = 0.0;
    double total_term = 0.0;
    double total_term_error = 0.0;
  };

  static EstimatedTerms entropy_terms(const ModuleEstimate& module) {
    EstimatedTerms e;
    e.exit = module.exit;
    e.exit_error = module.exit_error;
    e.exit_term = entropy_term(module.exit);
    e.exit_term_error = infomap_bounds::entropy_error(module.exit, e.exit_term, module.exit_error);
    const double both = module.exit + module.visit;
    const double both_error =
        module.exit_error + module.visit_error + 2.0 * kUnit * (both + module.exit_error);
    e.total_term = entropy_term(both);
    e.total_term_error = infomap_bounds::entropy_error(both, e.total_term, both_error);
    return e;
  }

  // An interval holding the codelength sum() gives with the terms of `removed_a` and
  // `removed_b` (kNoKey for none) replaced by those of the estimated modules (`left` may be
  // null). The ordered sum over m terms and the running totals each err by at most m units of
  // the sum of the terms' magnitudes.
  Bounded estimate(uint64_t removed_a, uint64_t removed_b, const EstimatedTerms* left,
                   const EstimatedTerms& module) const {
    const Prefix& total = totals_.sums;
    double q = total.exit;
    double s1 = total.exit_term;
    double s3 = total.total_term;
    double q_size = total.exit;
    double s1_size = total.exit_size;
    double s3_size = total.total_size;
    double q_error = 0.0;
    double s1_error = 0.0;
    double s3_error = 0.0;
    for (const uint64_t m : {removed_a, removed_b}) {
      if (m == kNoKey) continue;
      const Kept& k = kept_[position_[m]];
      q -= k.terms.exit;
      s1 -= k.exit_term;
      s3 -= k.total_term;
      q_size += k.terms.exit;
      s1_size += std::fabs(k.exit_term);
      s3_size += std::fabs(k.total_term);
    }
    for (const EstimatedTerms* e : {left, &module}) {
      if (e == nullptr) continue;
      q += e->exit;
      s1 += e->exit_term;
      s3 += e->total_term;
      q_size += e->exit + e->exit_error;
      s1_size += std::fabs(e->exit_term) + e->exit_term_error;
      s3_size += std::fabs(e->total_term) + e->total_term_error;
      q_error += e->exit_error;
      s1_error += e->exit_term_error;
      s3_error += e->total_term_error;
    }
    // The ordered sum's own rounding, the totals' distance from the exact sums and the
    // rounding of the replacements here.
    const double additions = static_cast<double>(live_.size()) + 12.0;
    q_error += additions * kUnit * q_size + totals_.q_error;
    s1_error += additions * kUnit * s1_size + totals_.s1_error;
    s3_error += additions * kUnit * s3_size + totals_.s3_error;
    q = std::max(q, 0.0);
    const double hq = entropy_term(q);
    const double hq_error = infomap_bounds::entropy_error(q, hq, q_error);
    const double length = ((hq - 2.0 * s1) - entropy_) + s3;
    const double size = std::fabs(hq) + hq_error + 2.0 * (std::fabs(s1) + s1_error) +
                        std::fabs(entropy_) + std::fabs(s3) + s3_error;
    return Bounded::around(length, hq_error + 2.0 * s1_error + s3_error + 8.0 * kUnit * size);
  }

  enum class Change { kNone, kLeaves, kJoins, kMerges };

  // The ascending sets of the component's nodes as one array, a row per component position.
  class FlatRows final {
   public:
    FlatRows() = default;
    FlatRows(const std::vector<std::vector<uint64_t>>& sets, const std::vector<uint64_t>& nodes)
        : start_(nodes.size() + 1, 0) {
      for (uint64_t p = 0; p < nodes.size(); ++p) {
        values_.insert(values_.end(), sets[nodes[p]].begin(), sets[nodes[p]].end());
        start_[p + 1] = values_.size();
      }
    }
    std::span<const uint64_t> row_at(uint64_t p) const {
      return {values_.data() + start_[p], values_.data() + start_[p + 1]};
    }

   private:
    std::vector<uint64_t> start_;
    std::vector<uint64_t> values_;
  };

  std::span<const uint64_t> out_row(uint64_t v) const { return out_.row_at(position_[v]); }

  void set_unused(uint64_t p, bool unused) {
    const uint64_t bit = uint64_t{1} << (p % 64);
    unused_[p / 64] = unused ? unused_[p / 64] | bit : unused_[p / 64] & ~bit;
  }

  // The nodes with v among their out-neighbours: undirected out-sets are symmetric.
  std::span<const uint64_t> sources(uint64_t v) const {
    if (graph_.directed) return in_[position_[v]];
    return out_row(v);
  }

  // Exit and visit flow of a module, its members in component order: as they stand; without
  // the node begun (kLeaves); with it in its place, joining module `a` (kJoins); or the members
  // of modules a and b as one (kMerges).
  Terms terms_of(const std::vector<uint64_t>& members, Change change, uint64_t a = kNoKey,
                 uint64_t b = kNoKey) const {
    uint64_t count = members.size();
    if (change == Change::kLeaves) --count;
    if (change == Change::kJoins) ++count;
    const double outside = static_cast<double>(component_->size() - count);
    Terms t;
    const auto add = [&](uint64_t u, uint64_t external) {
      double x = outside / n_;
      const uint64_t degree = out_row(u).size();
      if (degree != 0) {
        const double d = static_cast<double>(degree);
        const double e = static_cast<double>(external);
        if (graph_.directed) {
          x = x * 0.15 + e * 0.85 / d;
        } else {
          x = e / d;
        }
        t.linked += flow_[u];
        t.leaving += (e / d) * flow_[u];
      } else {
        t.dangling += flow_[u];
      }
      t.exit += x * flow_[u];
      t.visit += flow_[u];
      t.smallest = std::min(t.smallest, u);
    };
    const auto add_joining = [&] {
      uint64_t external = 0;
      for (const uint64_t w : out_row(node_)) external += module_[w] != a;
      add(node_, external);
    };
    bool placed = change != Change::kJoins;
    for (const uint64_t u : members) {
      if (!placed && position_[u] > position_[node_]) {
        add_joining();
        placed = true;
      }
      uint64_t external = external_[position_[u]];
      switch (change) {
        case Change::kNone:
          break;
        case Change::kLeaves:
          if (u == node_) continue;
          if (marked_[position_[u]] == stamp_) ++external;
          break;
        case Change::kJoins:
          if (marked_[position_[u]] == stamp_) --external;
          break;
        case Change::kMerges: {
          const uint64_t other = module_[u] == a ? b : a;
          for (const uint64_t w : out_row(u)) external -= module_[w] == other;
          break;
        }
      }
      add(u, external);
    }
    if (!placed) add_joining();
    return t;
  }

  // The running sums of the live modules' terms in ascending order are due again from index
  // `from` on; the totals are those of a full sum.
  void sum_prefixes(size_t from) {
    fresh_ = std::min(fresh_, from);
    refresh();
  }

  // The running sums brought up to date, and the totals taken from them.
  void refresh() {
    if (fresh_ == live_.size() && prefix_.size() == live_.size() + 1) return;
    prefix_.resize(live_.size() + 1);
    live_terms_.resize(live_.size());
    for (size_t i = fresh_; i < live_.size(); ++i) {
      const Kept& k = kept_[position_[live_[i]]];
      live_terms_[i] = {k.terms.exit, k.exit_term, k.total_term};
      const Prefix& p = prefix_[i];
      prefix_[i + 1] = {p.exit + k.terms.exit, p.exit_term + k.exit_term,
                        p.total_term + k.total_term, p.exit_size + std::fabs(k.exit_term),
                        p.total_size + std::fabs(k.total_term)};
    }
    fresh_ = live_.size();
    ++version_;
    const Prefix& t = prefix_.back();
    const double additions = static_cast<double>(live_.size()) + 2.0;
    totals_ = {t, additions * kUnit * t.exit, additions * kUnit * t.exit_size,
               additions * kUnit * t.total_size, 0};
  }

  // A module's kept terms change from `before` to `after`: the totals follow in O(1), their
  // error bounds growing by the rounding of the update, and the running sums are due again
  // from the module's index on. Every so many updates the totals are summed afresh.
  void update(size_t index, const Kept& before, const Kept& after) {
    fresh_ = std::min(fresh_, index);
    ++version_;
    Prefix& t = totals_.sums;
    const auto follow = [](double& total, double& size, double& error, double old_term,
                           double new_term) {
      error += 3.0 * kUnit * (std::fabs(total) + std::fabs(old_term) + std::fabs(new_term));
      total = (total - old_term) + new_term;
      // The magnitude is a bound only: raised a little for its own rounding.
      size = ((size - std::fabs(old_term)) + std::fabs(new_term)) * (1.0 + 4.0 * kUnit);
    };
    double exit_size = t.exit;
    follow(t.exit, exit_size, totals_.q_error, before.terms.exit, after.terms.exit);
    follow(t.exit_term, t.exit_size, totals_.s1_error, before.exit_term, after.exit_term);
    follow(t.total_term, t.total_size, totals_.s3_error, before.total_term, after.total_term);
    if (++totals_.updates >= kUpdatesPerSum) refresh();
  }

  void store(uint64_t m, const Terms& t) {
    kept_[position_[m]] = {t, entropy_term(t.exit), entropy_term(t.exit + t.visit)};
  }

  // The codelength over the live modules with the terms of up to two modules replaced (none
  // for kNoKey); one that is not live yet (the new module of a move) takes its place in id
  // order. The sums up to the first module that changes are the kept prefix sums.
  AlgoResult<double> sum(std::pair<uint64_t, Terms> first, std::pair<uint64_t, Terms> second) {
    refresh();
    if (second.first < first.first) std::swap(first, second);
    size_t i = static_cast<size_t>(std::ranges::lower_bound(live_, first.first) - live_.begin());
    double q = prefix_[i].exit;
    double s1 = prefix_[i].exit_term;
    double s3 = prefix_[i].total_term;
    for (const auto& [id, t] : {first, second}) {
      if (id == kNoKey) break;
      for (; i < live_.size() && live_[i] < id; ++i) {
        q += live_terms_[i].exit;
        s1 += live_terms_[i].exit_term;
        s3 += live_terms_[i].total_term;
      }
      q += t.exit;
      s1 += entropy_term(t.exit);
      s3 += entropy_term(t.exit + t.visit);
      if (i < live_.size() && live_[i] == id) ++i;
    }
    for (; i < live_.size(); ++i) {
      q += live_terms_[i].exit;
      s1 += live_terms_[i].exit_term;
      s3 += live_terms_[i].total_term;
    }
    const double length = ((entropy_term(q) - 2.0 * s1) - entropy_) + s3;
    if (!std::isfinite(length)) {
      return std::unexpected(AlgorithmError::execution_failed("Infomap codelength is not finite"));
    }
    return length;
  }

  const InfomapGraph& graph_;
  const std::vector<uint64_t>* component_ = nullptr;
  const std::vector<double>& flow_;
  std::vector<uint64_t>& module_;
  std::vector<uint64_t> position_;
  std::vector<std::vector<uint64_t>> members_;  // in component order
  std::vector<uint64_t> live_;                  // ascending
  std::vector<Kept> kept_;  // by module position; none for a module that is not live
  std::vector<Prefix> prefix_;      // prefix_[i]: the sums over the first i live modules
  size_t fresh_ = 0;                // prefix_ holds up to index fresh_
  // The sums over all live modules, with bounds on their distance from the exact sums of the
  // kept terms.
  struct Totals {
    Prefix sums;
    double q_error = 0.0;
    double s1_error = 0.0;
    double s3_error = 0.0;
    uint64_t updates = 0;
  };
  static constexpr uint64_t kUpdatesPerSum = 64;
  Totals totals_;
  uint64_t version_ = 0;  // counts the totals' changes
  uint64_t length_version_ = kNoKey;
  Bounded length_cache_;
  std::vector<Prefix> live_terms_;  // the terms of live module i
  std::vector<uint64_t> external_;  // out-neighbours in another module
  std::vector<std::vector<uint64_t>> in_;
  std::vector<uint64_t> marked_;
  std::vector<Touched> touched_;
  std::vector<Certificate> certificates_;  // by position
  std::vector<uint64_t> reached_;
  std::vector<uint64_t> renamed_;
  std::vector<std::vector<uint64_t>> held_members_;
  std::vector<Kept> held_kept_;
  std::vector<uint64_t> unused_;  // a bit per position: the node's index names no module
  FlatRows out_;
  FlatRows link_;
  std::vector<uint64_t> merged_;
  uint64_t stamp_ = 0;
  uint64_t node_ = kNoKey;
  Terms left_;  // v's module without v, once an exact sum needs it
  bool left_ready_ = false;
  EstimatedTerms left_estimate_;
  std::vector<double> share_;  // flow / out-degree by position, 0 without out-links
  double entropy_ = 0.0;
  double n_ = 1.0;
};

}  // namespace kw::algorithms::infomap_search
