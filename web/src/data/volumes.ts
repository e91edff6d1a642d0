// Volumes: the list, one volume, its snapshots, their schedule and runs, and restores.
import { call, type ToolArgs } from "./call";

export function get(org: string, args: ToolArgs<"volume_get">): Promise<any> {
  return call("volume_get", args, org);
}

export function list(org: string, args: ToolArgs<"volume_list"> = {}): Promise<any> {
  return call("volume_list", args, org);
}

export function restore(org: string, args: ToolArgs<"volume_restore">): Promise<any> {
  return call("volume_restore", args, org);
}

export function restoreDiscard(org: string, args: ToolArgs<"volume_restore_discard">): Promise<any> {
  return call("volume_restore_discard", args, org);
}

export function snapshotCreate(org: string, args: ToolArgs<"volume_snapshot_create">): Promise<any> {
  return call("volume_snapshot_create", args, org);
}

export function snapshotDelete(org: string, args: ToolArgs<"volume_snapshot_delete">): Promise<any> {
  return call("volume_snapshot_delete", args, org);
}

export function snapshotRunLog(org: string, args: ToolArgs<"volume_snapshot_run_log">): Promise<any> {
  return call("volume_snapshot_run_log", args, org);
}

export function snapshotRuns(org: string, args: ToolArgs<"volume_snapshot_runs">): Promise<any> {
  return call("volume_snapshot_runs", args, org);
}

export function snapshotSchedule(org: string, args: ToolArgs<"volume_snapshot_schedule">): Promise<any> {
  return call("volume_snapshot_schedule", args, org);
}
