// What the type check refuses of a tool call, checked by the build's tsc
// itself: each marked line must fail to compile, so typing that went loose
// (an argument map that lets anything through) fails the build. Never
// imported; nothing here runs.
import { call } from "./call";

export function refusedCalls(): unknown[] {
  return [
    // @ts-expect-error: an argument the tool does not publish
    call("app_get", { name: "web", replica: 1 }),
    // @ts-expect-error: a tool that does not exist
    call("app_gets", { name: "web" }),
    // @ts-expect-error: a published argument of the wrong type
    call("stack_scale", { name: "shop", service: "web", replicas: "2" }),
    // @ts-expect-error: a required argument left out
    call("stack_scale", { name: "shop", service: "web" }),
    // @ts-expect-error: a value outside the published enum
    call("instance_list", { kind: "vm" }),
    // @ts-expect-error: an argument of a tool with no arguments of its own
    call("audit_verify", { name: "x" }),
    // @ts-expect-error: one of several tools, whose arguments need only suit one
    call(Math.random() < 0.5 ? "workspace_start" : "workspace_stop", { name: "ws", confirm: true }),
  ];
}

export function acceptedCalls(): unknown[] {
  return [call("stack_scale", { name: "shop", service: "web", replicas: 2 }), call("audit_verify", {})];
}
