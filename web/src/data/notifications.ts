// Notification channels, their tests, and the host's notification settings.
import { call, type Args } from "./call";

export function channelCreate(org: string, args: Args = {}): Promise<any> {
  return call("notification_channel_create", args, org);
}

export function channelDelete(org: string, args: Args = {}): Promise<any> {
  return call("notification_channel_delete", args, org);
}

export function channelList(org: string, args: Args = {}): Promise<any> {
  return call("notification_channel_list", args, org);
}

export function channelUpdate(org: string, args: Args = {}): Promise<any> {
  return call("notification_channel_update", args, org);
}

export function deliveries(org: string, args: Args = {}): Promise<any> {
  return call("notification_deliveries", args, org);
}

export function settings(org: string, args: Args = {}): Promise<any> {
  return call("notification_settings", args, org);
}

export function test(org: string, args: Args = {}): Promise<any> {
  return call("notification_test", args, org);
}
