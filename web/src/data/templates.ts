// Templates: the catalogs, the templates, their deploys and the instances deployed from them.
import { call, type ToolArgs } from "./call";

export function catalogAdd(args: ToolArgs<"template_catalog_add">): Promise<any> {
  return call("template_catalog_add", args);
}

export function catalogList(org: string, args: ToolArgs<"template_catalog_list"> = {}): Promise<any> {
  return call("template_catalog_list", args, org);
}

export function catalogRemove(args: ToolArgs<"template_catalog_remove">): Promise<any> {
  return call("template_catalog_remove", args);
}

export function deploy(org: string, args: ToolArgs<"template_deploy">): Promise<any> {
  return call("template_deploy", args, org);
}

export function get(org: string, args: ToolArgs<"template_get">): Promise<any> {
  return call("template_get", args, org);
}

export function instanceDelete(org: string, args: ToolArgs<"template_instance_delete">): Promise<any> {
  return call("template_instance_delete", args, org);
}

export function instanceList(org: string, args: ToolArgs<"template_instance_list"> = {}): Promise<any> {
  return call("template_instance_list", args, org);
}

export function list(org: string, args: ToolArgs<"template_list"> = {}): Promise<any> {
  return call("template_list", args, org);
}
