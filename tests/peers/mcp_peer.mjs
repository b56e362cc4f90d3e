// The MCP SDK's own client against the program's /mcp, and the two ways a test reads a tool's
// outcome.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

// A connected client that sends `key` as its bearer token.
export async function sdkClient(base, key, name = "peer") {
  const client = new Client({ name, version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), { requestInit: { headers: { Authorization: `Bearer ${key}` } } });
  await client.connect(transport);
  return client;
}

// The tool's answer; fails the test when the tool fails.
export async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.notEqual(result.isError, true, `${name} ${JSON.stringify(args)}: ${result.content?.[0]?.text}`);
  return result.structuredContent;
}

// The tool's failure text; fails the test when the tool succeeds.
export async function refusal(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, true, `${name} ${JSON.stringify(args)} succeeded`);
  return result.content[0].text;
}
