// What the signed-in person may do in an org, read from `whoami` once per
// page, so a viewer is not offered what the daemon would refuse. The daemon
// still decides: a forced call shows its refusal.
import type { ComponentChildren } from "preact";
import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import { type Obj } from "./api";
import * as account from "./data/account";

export type RoleName = "viewer" | "member" | "admin" | "owner";

export type Role = {
  known: boolean;
  role: RoleName | null;
  platformAdmin: boolean;
  // Deploy, scale, restart, edit: members and up.
  canChange: boolean;
  // Reading files of instances and other admin work: admins and owners.
  canAdmin: boolean;
};

const UNKNOWN: Role = { known: false, role: null, platformAdmin: false, canChange: false, canAdmin: false };

const RANK: Record<RoleName, number> = { viewer: 0, member: 1, admin: 2, owner: 3 };

export function roleFrom(who: Obj | null | undefined, org: string): Role {
  if (!who) return UNKNOWN;
  const platformAdmin = who.platform_admin === true;
  const m = Array.isArray(who.memberships) ? who.memberships.find((x: Obj) => x && x.org === org) : null;
  const role = m && typeof m.role === "string" && m.role in RANK ? (m.role as RoleName) : null;
  const rank = role ? RANK[role] : -1;
  return {
    known: true,
    role,
    platformAdmin,
    canChange: platformAdmin || rank >= RANK.member,
    canAdmin: platformAdmin || rank >= RANK.admin,
  };
}

const RoleContext = createContext<Role>(UNKNOWN);

// Wraps one page: asks `whoami` when the page opens (until then nothing
// that changes things is offered).
export function RoleProvider({ org, children }: { org: string; children?: ComponentChildren }) {
  const [role, setRole] = useState<Role>(UNKNOWN);
  useEffect(() => {
    let gone = false;
    account
      .whoami(org)
      .then((who) => !gone && setRole(roleFrom(who, org)))
      .catch(() => !gone && setRole({ ...UNKNOWN, known: true }));
    return () => {
      gone = true;
    };
  }, [org]);
  return <RoleContext.Provider value={role}>{children}</RoleContext.Provider>;
}

export function useRole(): Role {
  return useContext(RoleContext);
}
