// Plays the page's side of one capture through the native-messaging host: hello, start,
// resume with the proof taken from the newest status, pause, stop. Every message in either
// direction is reported to the test's collector (config.json names it) at the end.

const received = [];
const sent = [];
let waiters = [];

function show(line) {
  document.getElementById("log").textContent += line + "\n";
}

function nextMessage(predicate, timeoutMs) {
  const found = received.find((m) => !m.taken && predicate(m.body));
  if (found) {
    found.taken = true;
    return Promise.resolve(found.body);
  }
  return new Promise((resolve, reject) => {
    const waiter = {predicate, resolve};
    waiters.push(waiter);
    setTimeout(() => {
      waiters = waiters.filter((w) => w !== waiter);
      reject(new Error("timed out waiting for a host message"));
    }, timeoutMs);
  });
}

function onMessage(body) {
  const entry = {body, taken: false};
  received.push(entry);
  for (const waiter of waiters) {
    if (waiter.predicate(body)) {
      entry.taken = true;
      waiters = waiters.filter((w) => w !== waiter);
      waiter.resolve(body);
      return;
    }
  }
}

const isAck = (id) => (m) => m.type === "tavrel.ack" && m.request_id === id;
const isStatus = (states) => (m) => m.type === "tavrel.status" && states.includes(m.state);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function newestStatus() {
  const statuses = received.map((m) => m.body).filter((m) => m.type === "tavrel.status");
  return statuses[statuses.length - 1];
}

async function session(port, config) {
  const send = (command) => {
    sent.push(command);
    port.postMessage(command);
  };
  async function request(command, timeoutMs = 15000) {
    send(command);
    const ack = await nextMessage(isAck(command.request_id), timeoutMs);
    if (!ack.ok) throw new Error(`${command.type} refused: ${ack.code} ${ack.detail}`);
    return ack;
  }

  send({type: "tavrel.hello", request_id: "h1", protocol: 2, app_version: "browser-e2e"});
  const presence = await nextMessage((m) => m.type === "tavrel.presence", 10000);
  await nextMessage(isAck("h1"), 10000);
  const incarnation = presence.incarnation;

  const start = await request({type: "tavrel.start", request_id: "s1", incarnation,
                               session_id: config.session_id, token: config.token,
                               api_host: config.api_host, paused: true});
  const capture = start.capture;
  await nextMessage(isStatus(["admitted", "streaming"]), 20000);

  const privacy = newestStatus().privacy;
  const resumed = await request({type: "tavrel.resume", request_id: "r1", incarnation, capture,
                                 generation: start.generation,
                                 ownership_fence: privacy.ownership_fence,
                                 floor_revision: privacy.floor_revision + 1,
                                 status_seq: privacy.status_seq});
  await sleep(config.released_ms);
  const paused = await request({type: "tavrel.pause", request_id: "p1", incarnation, capture,
                                generation: resumed.generation,
                                floor_revision: privacy.floor_revision + 2});
  await request({type: "tavrel.stop", request_id: "x1", incarnation, capture,
                 generation: paused.generation});
  await nextMessage(isStatus(["stopped"]), 10000);
}

async function main() {
  const config = await (await fetch(chrome.runtime.getURL("config.json"))).json();
  let error = null;
  try {
    const port = chrome.runtime.connectNative(config.host_name);
    port.onMessage.addListener(onMessage);
    port.onDisconnect.addListener(() => {
      const reason = chrome.runtime.lastError ? chrome.runtime.lastError.message : "";
      onMessage({type: "disconnected", reason});
    });
    await session(port, config);
    port.disconnect();
  } catch (e) {
    error = String(e);
  }
  show(error || "done");
  await fetch(config.report_url, {
    method: "POST",
    body: JSON.stringify({error, sent, received: received.map((m) => m.body)}),
  });
}

main();
