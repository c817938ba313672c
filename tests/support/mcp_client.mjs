// An MCP client as an AI agent runs it (the SDK's Client), over a transport
// that hands every JSON-RPC message to the test: one line "SEND <json>" on
// standard output per message; the test answers each request with one line
// "RECV <json>" (or "RECV" when the server sent nothing) on standard input.
// What the client learns goes out as "RESULT <json>" lines, then "DONE".
//
//   node mcp_client.mjs read|full|second [LABEL]
//     read: initialize, tools/list
//     full: then list_devices, list_points "lab", read and write (twice) "lab/T"
//     second: then list_devices and, on device LABEL, write "N" the text "42",
//             write "U" 300, pulse "P"
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import readline from "node:readline";

class LineTransport {
  constructor() {
    this.protocolVersion = undefined;
    this.lines = readline.createInterface({ input: process.stdin });
    this.lines.on("line", (line) => {
      if (!line.startsWith("RECV")) return;
      const text = line.slice(4).trim();
      if (text.length > 0 && this.onmessage) this.onmessage(JSON.parse(text));
    });
  }
  async start() {}
  async send(message) {
    process.stdout.write("SEND " + JSON.stringify(message) + "\n");
  }
  async close() {
    this.lines.close();
    if (this.onclose) this.onclose();
  }
  setProtocolVersion(version) {
    this.protocolVersion = version;
  }
}

function result(what, value) {
  process.stdout.write("RESULT " + JSON.stringify({ what, value }) + "\n");
}

const mode = process.argv[2] || "read";
const transport = new LineTransport();
const client = new Client({ name: "tuvo-test-agent", version: "1.0.0" });
try {
  await client.connect(transport);
  result("server", { serverInfo: client.getServerVersion(), protocolVersion: transport.protocolVersion });
  const tools = await client.listTools();
  result("tools", tools.tools.map((t) => t.name));
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    result(name, { text: r.content[0].text, structured: r.structuredContent ?? null, isError: r.isError ?? false });
  };
  if (mode === "full") {
    await call("list_devices", {});
    await call("list_points", { device: "lab" });
    await call("read_point", { point: "lab/T" });
    await call("write_point", { point: "lab/T", value: 22 });
    await call("write_point", { point: "lab/T", value: 22 });
  } else if (mode === "second") {
    const label = process.argv[3];
    await call("list_devices", {});
    await call("write_point", { point: label + "/N", value: "42" });
    await call("write_point", { point: label + "/U", value: 300 });
    await call("pulse_point", { point: label + "/P" });
  }
} catch (e) {
  result("error", String(e && e.message ? e.message : e));
}
process.stdout.write("DONE\n");
await transport.close();
process.exit(0);
