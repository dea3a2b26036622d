// plaxon agent status — reports Amp turn lifecycle to plaxon.
// Socket marker: agent-status.sock
export default (amp) => {
  const PLAXON = "\/opt\/plaxon\/bin\/plaxon";
  const SESSION = process.env.PLAXOND_SESSION_ID;
  const report = (state) => {
    if (!SESSION) return;
    return amp.$`${PLAXON} agent report ${state}`.quiet().nothrow();
  };
  amp.on("agent.start", () => report("working"));
  amp.on("agent.end", () => report("done"));
};
