// The analyze family's implementation objects and their registration.
#pragma once

#include <cstdint>

#include "algorithms/analyze/analyze_family.h"
#include "algorithms/analyze/analyze_uuid_graph.h"

namespace kw::algorithms {

// Registers the fixed objects, then the option-holding object of the requested member.
AlgoStatus register_analyze_objects(AlgorithmRegistry& registry,
                                    const PreparedAnalyzeProjection& prepared);

// One object per member that only collects the UUID graph and hands it to a body.
class TriangleCountObject final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  // The class declares no fields and execute is const, so repeated runs of one registered object
  // pass nothing to each other through it; whatever a run gathers has to live in that call.
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

class TransitivityObject final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

class TriadCensusObject final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

class DyadCensusObject final : public AlgorithmImplementation {
 public:
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;
};

// Unlike the four classes above, this one carries an option, so each object answers for one
// partition and a request with a different partition needs a new object.
class ConductanceObject final : public AlgorithmImplementation {
 public:
  // The partition is taken by value and moved into the field, so the object holds its own after
  // the constructor returns. The explicit keyword stops a bare PartitionMap from converting to an
  // object unasked.
  explicit ConductanceObject(PartitionMap partition) : partition_(std::move(partition)) {}
  AlgorithmCapability capability() const override;
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection& projection,
                                      const AlgorithmExecutionContext& context) const override;

 private:
  // Set by the constructor and read only from const methods, so it stays the same across runs.
  PartitionMap partition_;
};

}  // namespace kw::algorithms
