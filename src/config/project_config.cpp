/*
 * Fills in what a target left undeclared: a declared value wins, otherwise the target's kind, and
 * for execution also its artifact, picks one.
 */
#include "config/project_config.h"

namespace kw::config {

TargetOwnership effective_ownership(const Target& target) {
  if (target.ownership) return *target.ownership;
  return target.kind == TargetKind::kEmbedded ? TargetOwnership::kEmbedded
                                              : TargetOwnership::kExternal;
}

ResolvedTopology effective_topology(const Target& target) {
  const Topology declared = target.topology.value_or(Topology{});
  ResolvedTopology out;
  // The kind is tested before the artifact, so a host target with an OCI image still gets kHost,
  // while a job with that image gets kContainer, kOnDemand and 1 replica.
  out.execution = declared.execution.value_or(
      target.kind == TargetKind::kHost                  ? ExecutionKind::kHost
      : target.artifact.kind == ArtifactKind::kOciImage ? ExecutionKind::kContainer
                                                        : ExecutionKind::kProcess);
  out.scheduling = declared.scheduling.value_or(
      target.kind == TargetKind::kJob ? SchedulingKind::kOnDemand : SchedulingKind::kLongRunning);
  out.replicas = declared.replicas.value_or(1);
  return out;
}

}  // namespace kw::config
