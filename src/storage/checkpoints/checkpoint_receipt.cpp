/*
 * Builds receipts purely from stored registry records, with no clock or new identifier, so equal
 * records give equal receipts. Creates and deletes share one base, which the delete then partly
 * overwrites.
 */
#include "storage/checkpoints/checkpoint_receipt.h"

namespace kw::storage {

namespace {

CheckpointReceipt create_receipt(const CheckpointRecord& record) {
  // The prior and result generation fields stay empty here, for deletes too.
  CheckpointReceipt r;
  r.operation = "checkpoint";
  r.operation_uuid = record.create_operation_uuid;
  r.checkpoint_uuid = record.checkpoint_uuid;
  r.name = record.name;
  r.source_generation_uuid = record.generation_uuid;
  r.registry_revision = record.created_revision;
  r.committed_at = record.created_at;
  return r;
}

}  // namespace

CheckpointReceipt receipt_from_active(const CheckpointRecord& record) {
  return create_receipt(record);
}

CheckpointReceipt receipt_from_tombstone_create(const CheckpointTombstone& tombstone) {
  return create_receipt(tombstone.checkpoint);
}

CheckpointReceipt receipt_from_tombstone_delete(const CheckpointTombstone& tombstone) {
  // Name, checkpoint and source generation stay those of the create; only the fields describing
  // the operation change.
  CheckpointReceipt r = create_receipt(tombstone.checkpoint);
  r.operation = "delete_checkpoint";
  r.operation_uuid = tombstone.delete_operation_uuid;
  r.registry_revision = tombstone.deleted_revision;
  r.committed_at = tombstone.deleted_at;
  return r;
}

}  // namespace kw::storage
