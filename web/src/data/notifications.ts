// Notification channels, their tests, and the host's notification settings.
import { call, type ToolArgs } from "./call";

export function channelCreate(org: string, args: ToolArgs<"notification_channel_create">): Promise<any> {
  return call("notification_channel_create", args, org);
}

export function channelDelete(org: string, args: ToolArgs<"notification_channel_delete">): Promise<any> {
  return call("notification_channel_delete", args, org);
}

export function channelList(org: string, args: ToolArgs<"notification_channel_list"> = {}): Promise<any> {
  return call("notification_channel_list", args, org);
}

export function channelUpdate(org: string, args: ToolArgs<"notification_channel_update">): Promise<any> {
  return call("notification_channel_update", args, org);
}

export function deliveries(org: string, args: ToolArgs<"notification_deliveries">): Promise<any> {
  return call("notification_deliveries", args, org);
}

export function settings(org: string, args: ToolArgs<"notification_settings"> = {}): Promise<any> {
  return call("notification_settings", args, org);
}

export function test(org: string, args: ToolArgs<"notification_test">): Promise<any> {
  return call("notification_test", args, org);
}
