// Templates: the catalogs, the templates, their deploys and the instances deployed from them.
import { call, type Args } from "./call";

export function catalogAdd(args: Args = {}): Promise<any> {
  return call("template_catalog_add", args);
}

export function catalogList(org: string, args: Args = {}): Promise<any> {
  return call("template_catalog_list", args, org);
}

export function catalogRemove(args: Args = {}): Promise<any> {
  return call("template_catalog_remove", args);
}

export function deploy(org: string, args: Args = {}): Promise<any> {
  return call("template_deploy", args, org);
}

export function get(org: string, args: Args = {}): Promise<any> {
  return call("template_get", args, org);
}

export function instanceDelete(org: string, args: Args = {}): Promise<any> {
  return call("template_instance_delete", args, org);
}

export function instanceList(org: string, args: Args = {}): Promise<any> {
  return call("template_instance_list", args, org);
}

export function list(org: string, args: Args = {}): Promise<any> {
  return call("template_list", args, org);
}
