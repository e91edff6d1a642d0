// The fleet: servers, their provisioning, certificates and upgrades.
import { call, type Args } from "./call";

export function add(args: Args = {}): Promise<any> {
  return call("server_add", args);
}

export function list(args: Args = {}): Promise<any> {
  return call("server_list", args);
}

export function provisionGet(args: Args = {}): Promise<any> {
  return call("server_provision_get", args);
}

export function remove(args: Args = {}): Promise<any> {
  return call("server_remove", args);
}

export function rotateCert(args: Args = {}): Promise<any> {
  return call("server_rotate_cert", args);
}

export function show(args: Args = {}): Promise<any> {
  return call("server_show", args);
}

export function status(args: Args = {}): Promise<any> {
  return call("server_status", args);
}

export function upgrade(args: Args = {}): Promise<any> {
  return call("server_upgrade", args);
}
