// Times small calls through native hosts on persistent ports, the way a page's
// requests travel: call, one response chunk, its confirmation. The benchmark's
// server hands out one step with the hosts, the call and the counts, and gets
// every call's time back. The service worker only opens the extension's page
// that runs this script: pages are cross-origin isolated, which gives
// performance.now() microseconds instead of tenths of milliseconds.
'use strict';

let server = '';

async function post(path, value) {
  await fetch(server + path, {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(value),
  });
}

// One host on one port; call() resolves with the milliseconds from sending
// the call to the last chunk of its response.
function openHost(name) {
  const port = chrome.runtime.connectNative(name);
  let pending = null;
  let ended = '';
  port.onMessage.addListener((m) => {
    if (m && m.type === 'directive' && m.content === 'extensionID') {
      port.postMessage({type: 'directive', content: {extensionID: chrome.runtime.id}});
      return;
    }
    const now = performance.now();
    if (!pending) return;
    const p = pending;
    if (!m || m.type !== 'response') {
      pending = null;
      p.reject(new Error(name + ' answered ' + JSON.stringify(m).slice(0, 300)));
      return;
    }
    port.postMessage({id: m.id, type: 'confirm', number: m.number, length: m.length});
    if (m.number === m.length) {
      pending = null;
      p.resolve(now - p.start);
    }
  });
  port.onDisconnect.addListener(() => {
    const error = chrome.runtime.lastError;
    ended = name + ' disconnected' + (error ? ': ' + error.message : '');
    if (pending) {
      const p = pending;
      pending = null;
      p.reject(new Error(ended));
    }
  });
  return {
    name,
    call(message) {
      if (ended) return Promise.reject(new Error(ended));
      return new Promise((resolve, reject) => {
        pending = {resolve, reject, start: performance.now()};
        port.postMessage(message);
      });
    },
    close() {
      port.postMessage({type: 'directive', content: 'close'});
    },
  };
}

// Alternates the hosts, and which one goes first, so that both see the
// browser in the same state.
async function measure(hosts, message, count, times) {
  for (let i = 0; i < count; i++) {
    for (let k = 0; k < hosts.length; k++) {
      const h = (i + k) % hosts.length;
      const ms = await hosts[h].call(message);
      if (times) times[h].push(ms);
    }
  }
}

async function run() {
  const config = await (await fetch(chrome.runtime.getURL('config.json'))).json();
  server = config.server;
  const step = (await (await fetch(server + '/steps')).json())[0];
  const hosts = step.hosts.map(openHost);
  const message = {id: step.id, type: 'call', content: step.content};
  const result = {step: 0, kind: 'times', isolated: self.crossOriginIsolated === true};
  try {
    await measure(hosts, message, step.warmup, null);
    // The benchmark reads what the hosts have cost so far while they wait.
    await post('/result', {step: 1, kind: 'warm'});
    await fetch(server + '/gate/measure');
    const times = hosts.map(() => []);
    await measure(hosts, message, step.calls, times);
    result.times = times;
  } catch (e) {
    result.kind = 'error';
    result.error = String(e && e.stack || e);
  }
  // And again before the hosts are closed.
  await post('/result', result);
  await fetch(server + '/gate/close');
  for (const h of hosts) h.close();
  await post('/done', {steps: 1});
}

if (typeof document === 'undefined') {
  chrome.tabs.create({url: chrome.runtime.getURL('bench.html')});
} else {
  run().catch((e) => {
    if (server) post('/done', {error: String(e && e.stack || e)}).catch(() => {});
  });
}
