// plaxon agent status — reports OpenCode session lifecycle to plaxon.
// Socket marker: agent-status.sock
import { $ } from "bun";

const PLAXON = "\/opt\/plaxon\/bin\/plaxon";
const SESSION = process.env.PLAXOND_SESSION_ID;
const reporter = () => {
  const roots = new Set();
  const children = new Set();
  const note = (id, parent) => {
    if (!id) return;
    if (parent) children.add(id);
    else roots.add(id);
  };
  const forget = (id) => {
    roots.delete(id);
    children.delete(id);
  };
  const report = (state, conversation) => {
    if (state === "done" && children.has(conversation)) return;
    if (!SESSION) return;
    if (roots.has(conversation))
      return $`${PLAXON} agent report ${state} --conversation ${conversation}`.quiet().nothrow();
    return $`${PLAXON} agent report ${state}`.quiet().nothrow();
  };
  return { note, forget, report };
};

export const id = "plaxon-status";

export const server = async () => {
  if (!SESSION) return {};
  const { note, forget, report } = reporter();
  return {
    event: async ({ event }) => {
        if (event.type === "session.created" || event.type === "session.updated") return note(event?.properties?.info?.id, event?.properties?.info?.parentID);
        if (event.type === "session.deleted") return forget(event?.properties?.info?.id);
        if (event.type === "session.status" && event?.properties?.status?.type === "busy") return report("working", event?.properties?.sessionID);
        if (event.type === "session.status" && event?.properties?.status?.type === "idle") return report("done", event?.properties?.sessionID);
        if (event.type === "session.execution.started") return report("working", event?.properties?.sessionID);
        if (event.type === "session.execution.succeeded") return report("done", event?.properties?.sessionID);
        if (event.type === "session.execution.failed") return report("done", event?.properties?.sessionID);
        if (event.type === "session.execution.interrupted") return report("done", event?.properties?.sessionID);
        if (event.type === "permission.asked") return report("attention", event?.properties?.sessionID);
        if (event.type === "permission.replied") return report("working", event?.properties?.sessionID);
    },
  };
};

export const setup = async (ctx) => {
  if (!SESSION) return;
  const { note, forget, report } = reporter();
  const abort = new AbortController();
  (async () => {
    for await (const event of await ctx.event.subscribe({ signal: abort.signal })) {
        if (event.type === "session.created") { note(event?.data?.sessionID, event?.data?.parentID); continue; }
        if (event.type === "session.deleted") { forget(event?.data?.sessionID); continue; }
        if (event.type === "session.status" && event?.data?.status?.type === "busy") { await report("working", event?.data?.sessionID); continue; }
        if (event.type === "session.status" && event?.data?.status?.type === "idle") { await report("done", event?.data?.sessionID); continue; }
        if (event.type === "session.execution.started") { await report("working", event?.data?.sessionID); continue; }
        if (event.type === "session.execution.succeeded") { await report("done", event?.data?.sessionID); continue; }
        if (event.type === "session.execution.failed") { await report("done", event?.data?.sessionID); continue; }
        if (event.type === "session.execution.interrupted") { await report("done", event?.data?.sessionID); continue; }
        if (event.type === "permission.asked") { await report("attention", event?.data?.sessionID); continue; }
        if (event.type === "permission.replied") { await report("working", event?.data?.sessionID); continue; }
    }
  })().catch(() => {});
  return () => abort.abort();
};
