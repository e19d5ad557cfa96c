'use strict';
// The console page. Everything it knows comes from the service's control API: the reports
// (/_control/requests) list the agents and their sources, the uploads hold their sprites, the
// message server's sessions tell whether an agent listens. An order goes out the way the service
// sends it: as the session reply to every later report (/_control/default) and as a message pushed
// on the channel (/_control/eio/push), which also makes the agent report at once.
//
// Page query: ?gone=SECONDS  how long without a report before an agent counts as gone (40: the
// agent reports every 15 seconds, so two missed reports and some slack).
(function () {
  const query = new URLSearchParams(location.search);
  const goneMs = (Number(query.get('gone')) || 40) * 1000;
  const pollMs = 1000;
  const requestMs = 5000;

  const $ = (id) => document.getElementById(id);
  // The page may be opened under another name (localhost, say); the agents reach the service at
  // config.service, which is what the sessions name.
  const config = { rtmpUrl: 'rtmp://127.0.0.1:1935/live', hls: false, channel: 'test', service: location.origin };
  const agents = new Map(); // link -> {link, version, sources, reportTime, sprite}
  const sprites = new Map(); // upload index -> Promise<ImageBitmap|null>
  let sessions = [];
  let selected = null; // {link, id}
  let share = loadShare(); // the order last sent: {link, order}
  let busy = false;

  // --- messages ---------------------------------------------------------------------------------
  function message(text, kind) {
    const box = document.createElement('div');
    box.className = 'message' + (kind === 'info' ? ' info' : '');
    const close = document.createElement('button');
    close.type = 'button';
    close.textContent = '×';
    close.title = 'Dismiss';
    close.onclick = () => box.remove();
    box.append(close, document.createTextNode(text));
    $('messages').prepend(box);
    // A handful is enough; older ones only push the page down.
    while ($('messages').children.length > 5) $('messages').lastChild.remove();
  }

  // --- service calls ----------------------------------------------------------------------------
  async function call(method, url, body) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), requestMs);
    try {
      const res = await fetch(url, {
        method,
        body: body === undefined ? undefined : JSON.stringify(body),
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        signal: ctl.signal,
        cache: 'no-store',
      });
      if (!res.ok) throw new Error(`${method} ${url}: ${res.status} ${res.statusText}`);
      const text = await res.text();
      return text ? JSON.parse(text) : null;
    } catch (e) {
      if (e.name === 'AbortError') throw new Error(`${method} ${url}: the service did not answer`);
      throw e;
    } finally {
      clearTimeout(timer);
    }
  }

  // --- what the agents reported -----------------------------------------------------------------
  function headerOf(req, name) {
    const h = (req.headers || []).find((p) => String(p[0]).toLowerCase() === name);
    return h ? h[1] : '';
  }

  // A report is a POST whose body is a source report; the agent is its link. Returns the reports
  // in the order they came: {link, time}.
  function absorbRequests(requests) {
    const reports = [];
    for (const req of requests) {
      if (req.method !== 'POST') continue;
      let body;
      try {
        body = JSON.parse(req.body);
      } catch (e) {
        continue;
      }
      if (!body || !Array.isArray(body.sources)) continue;
      const link = `http://${headerOf(req, 'host')}${req.url}`;
      let a = agents.get(link);
      if (!a) agents.set(link, (a = { link, reportTime: 0, sprite: -1 }));
      a.version = String(body.version || '');
      // Whatever the report holds, the page only works with sources that have an id.
      a.sources = body.sources.filter((x) => x && typeof x === 'object' && typeof x.id === 'string');
      a.reportTime = req.time || Date.now();
      reports.push({ link, time: a.reportTime });
    }
    return reports;
  }

  // The sprite of a report is uploaded right after its reply: each upload belongs to the agent
  // whose report came last before it. Both lists are in the order things arrived.
  function absorbUploads(reports, uploads) {
    let r = -1;
    uploads.forEach((u, i) => {
      while (r + 1 < reports.length && reports[r + 1].time <= u.time) r++;
      if (r >= 0) agents.get(reports[r].link).sprite = i;
    });
  }

  function channelSessions() {
    return sessions.filter((s) => (s.channels || []).includes(config.channel));
  }

  // Why the agent counts as gone, or '' while it is there.
  function goneReason(a) {
    const age = Date.now() - a.reportTime;
    if (age > goneMs) return `no report for ${Math.round(age / 1000)} s`;
    const subs = channelSessions();
    if (subs.length && !subs.some((s) => s.open)) {
      const closed = Math.max(...subs.map((s) => (s.packets && s.packets.length ? s.packets.at(-1).time : s.created)));
      if (closed >= a.reportTime) return 'it closed its message channel';
    }
    return '';
  }

  function spriteBitmap(index) {
    if (!sprites.has(index)) {
      sprites.set(
        index,
        fetch(`/_control/uploads/${index}`, { cache: 'no-store' })
          .then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error(String(r.status)))))
          .then((b) => createImageBitmap(new Blob([b], { type: 'image/jpeg' })))
          .catch(() => null),
      );
    }
    return sprites.get(index);
  }

  // "x:y:w:h" -> {x, y, w, h}, or null.
  function rect(text) {
    const m = /^(-?\d+):(-?\d+):(\d+):(\d+)$/.exec(String(text || ''));
    return m ? { x: +m[1], y: +m[2], w: +m[3], h: +m[4] } : null;
  }

  // --- rendering --------------------------------------------------------------------------------
  function renderAgents() {
    const box = $('agents');
    $('no-agents').hidden = agents.size > 0;
    const subs = channelSessions();
    const listening = subs.filter((s) => s.open).length;
    for (const a of agents.values()) {
      let el = box.querySelector(`.agent[data-link="${CSS.escape(a.link)}"]`);
      if (!el) {
        el = document.createElement('div');
        el.className = 'agent';
        el.dataset.link = a.link;
        el.innerHTML = '<div class="link"></div><div class="state"></div><div class="sources"></div>';
        box.append(el);
      }
      el.querySelector('.link').textContent = a.link;
      const gone = goneReason(a);
      el.classList.toggle('gone', Boolean(gone));
      el.dataset.state = gone ? 'gone' : 'reporting';
      const age = Math.max(0, Math.round((Date.now() - a.reportTime) / 1000));
      el.querySelector('.state').textContent = gone
        ? `Gone: ${gone}.`
        : `Version ${a.version || '?'} · ${a.sources.length} source${a.sources.length === 1 ? '' : 's'} · ` +
          `last report ${age} s ago · ` +
          (listening ? 'listening on the message channel' : 'not on the message channel yet') +
          (shareOf(a) ? ` · ${shareOf(a)}` : '');
      // Thumbnails are made anew only when the sources changed, and redrawn with each new sprite.
      const key = JSON.stringify(a.sources);
      if (el.dataset.key !== key) {
        el.dataset.key = key;
        el.dataset.sprite = '';
        renderSources(el.querySelector('.sources'), a);
      }
      if (el.dataset.sprite !== String(a.sprite)) {
        el.dataset.sprite = String(a.sprite);
        drawSprite(el.querySelector('.sources'), a);
      }
      for (const t of el.querySelectorAll('.thumb'))
        t.classList.toggle('selected', Boolean(selected && selected.link === a.link && selected.id === t.dataset.id));
    }
    const present = [...agents.values()].filter((a) => !goneReason(a)).length;
    $('shared-session').hidden = present < 2;
    renderAgentChoice();
  }

  function renderSources(box, a) {
    const thumbs = a.sources.map((s) => {
      const t = document.createElement('div');
      t.className = 'thumb';
      t.dataset.id = s.id;
      t.dataset.type = s.type;
      t.title = `${s.type} ${s.id}`;
      // Thumbnails are 340x200 at most; a larger rectangle is shown scaled down.
      const r = rect(s.sprite) || { w: 340, h: 200 };
      const scale = Math.min(1, 340 / Math.max(1, r.w), 200 / Math.max(1, r.h));
      const c = document.createElement('canvas');
      c.width = Math.max(1, Math.round(r.w * scale));
      c.height = Math.max(1, Math.round(r.h * scale));
      const name = document.createElement('div');
      name.className = 'name';
      name.textContent = s.name || '(no name)';
      const meta = document.createElement('div');
      meta.className = 'meta';
      meta.textContent = `${s.type} · ${s.bounds}`;
      t.append(c, name, meta);
      t.onclick = () => choose(a.link, s.id);
      return t;
    });
    box.replaceChildren(...thumbs);
  }

  // Cuts each thumbnail out of the agent's latest sprite by the rectangle its report gave.
  function drawSprite(box, a) {
    if (a.sprite < 0) return;
    const sources = a.sources;
    spriteBitmap(a.sprite).then((img) => {
      if (!img || sources !== a.sources) return;
      const thumbs = box.querySelectorAll('.thumb');
      sources.forEach((s, i) => {
        const r = rect(s.sprite);
        if (!r || !thumbs[i]) return;
        const c = thumbs[i].querySelector('canvas');
        c.getContext('2d').drawImage(img, r.x, r.y, r.w, r.h, 0, 0, c.width, c.height);
        c.dataset.drawn = 'true';
      });
    });
  }

  function renderAgentChoice() {
    const sel = $('agent');
    const links = [...agents.keys()];
    const have = [...sel.options].map((o) => o.value);
    if (links.join('\n') !== have.join('\n')) {
      const keep = sel.value;
      sel.replaceChildren(...links.map((l) => new Option(l, l)));
      if (links.includes(keep)) sel.value = keep;
    }
  }

  function choose(link, id) {
    selected = { link, id };
    $('agent').value = link;
    $('source').value = id;
    renderAgents();
  }

  function shareOf(a) {
    if (!share || share.link !== a.link) return '';
    const o = share.order;
    if (o.status !== 'request') return 'not sharing';
    const to = o.streamMode === 'whip' ? `WHIP endpoint ${o.whipUrl}` : `${o.rtmpUrl}/${o.streamName}`;
    return `sharing ${o.sourceId} at ${o.quality} to ${to}`;
  }

  // --- orders -----------------------------------------------------------------------------------
  // An RTMP URL the agent can publish to: rtmp or rtmps, a host, an application path.
  function parseRtmpUrl(text) {
    let u;
    try {
      u = new URL(text.trim());
    } catch (e) {
      return null;
    }
    if ((u.protocol !== 'rtmp:' && u.protocol !== 'rtmps:') || !u.hostname || u.pathname.length < 2) return null;
    return text.trim().replace(/\/+$/, '');
  }

  // A WHIP endpoint the agent can publish to: an http or https URL with a host.
  function parseWhipUrl(text) {
    let u;
    try {
      u = new URL(text.trim());
    } catch (e) {
      return null;
    }
    if ((u.protocol !== 'http:' && u.protocol !== 'https:') || !u.hostname) return null;
    return text.trim();
  }

  function mode() {
    const checked = document.querySelector('input[name="mode"]:checked');
    return checked ? checked.value : 'rtmp';
  }

  function showModeFields() {
    const whip = mode() === 'whip';
    $('rtmp-fields').hidden = whip;
    $('whip-fields').hidden = !whip;
  }

  function formOrder() {
    const link = $('agent').value;
    const a = agents.get(link);
    if (!a) throw new Error('Choose an agent first: none has reported yet.');
    const gone = goneReason(a);
    if (gone) throw new Error(`The agent is gone (${gone}): ${link}`);
    const id = $('source').value.trim();
    if (!id) throw new Error('Choose a source: click one of the thumbnails.');
    if (id !== 'tracking' && !a.sources.some((s) => s.id === id)) throw new Error(`Unknown source: ${id}`);
    const common = {
      sourceId: id,
      status: 'request',
      quality: $('quality').value,
      showCursor: $('cursor').checked,
      showCursorArea: $('highlight').checked,
    };
    if (mode() === 'whip') {
      const whipUrl = parseWhipUrl($('whip-url').value);
      if (!whipUrl) throw new Error(`Not an http or https URL: ${$('whip-url').value}`);
      const token = $('whip-token').value.trim();
      if (/\s/.test(token)) throw new Error('A bearer token has no blanks.');
      const order = { ...common, streamMode: 'whip', whipUrl };
      if (token) order.whipToken = token;
      return { link, order };
    }
    const url = parseRtmpUrl($('rtmp-url').value);
    if (!url) throw new Error(`Not an RTMP URL: ${$('rtmp-url').value}`);
    const name = $('stream-name').value.trim();
    if (!/^\S+$/.test(name)) throw new Error('Give the stream a name (no blanks).');
    return {
      link,
      order: {
        rtmpUrl: url,
        streamName: name,
        sourceId: id,
        status: 'request',
        quality: $('quality').value,
        showCursor: $('cursor').checked,
        showCursorArea: $('highlight').checked,
        streamMode: 'rtmp',
      },
    };
  }

  // Every later report gets `order` in its session; `data` goes out on the channel now.
  async function deliver(order, data) {
    const session = {
      messageServerUrl: config.service,
      messageChannel: config.channel,
      uploadUrl: `${config.service}/upload/sprite.jpg`,
      message: order,
    };
    await call('POST', '/_control/default', { status: 200, body: JSON.stringify(session) });
    const r = await call('POST', '/_control/eio/push', {
      channel: config.channel,
      messages: [JSON.stringify({ key: 'console', data })],
    });
    if (!r || !r.delivered)
      message('No agent listens on the message channel yet: the order goes out with its next report.', 'info');
  }

  async function act(what) {
    if (busy) return;
    busy = true;
    for (const b of document.querySelectorAll('button')) b.disabled = true;
    try {
      await what();
    } catch (e) {
      message(e.message || String(e));
    } finally {
      busy = false;
      for (const b of document.querySelectorAll('button')) b.disabled = false;
      renderShare();
    }
  }

  function start() {
    return act(async () => {
      const s = formOrder();
      await deliver(s.order, s.order);
      setShare(s);
    });
  }

  // A running share changes only its switches: the agent applies them without a restart.
  function switches() {
    if (!share || share.order.status !== 'request') return;
    return act(async () => {
      const data = { showCursor: $('cursor').checked, showCursorArea: $('highlight').checked };
      const order = { ...share.order, ...data };
      await deliver(order, data);
      setShare({ link: share.link, order });
    });
  }

  // "stop" pushed on the channel would end the agent itself; any other status that does not ask
  // for streaming stops only the stream, so the share stops with "idle".
  function stop() {
    return act(async () => {
      if (!share) throw new Error('No share is running.');
      const order = { ...share.order, status: 'idle' };
      await deliver(order, { status: 'idle' });
      setShare({ link: share.link, order });
    });
  }

  // A pushed message is applied onto the agent's current order, and an agent whose session has
  // no order yet ignores it. So the session names an order first (one that does not stream), and
  // the stop is pushed again until the agent leaves the channel: the first push makes it report,
  // and the reply gives it the order that the next push stops.
  function endAgent() {
    return act(async () => {
      const a = agents.get($('agent').value);
      if (!a) throw new Error('Choose an agent first: none has reported yet.');
      const gone = goneReason(a);
      if (gone) throw new Error(`The agent is gone (${gone}): ${a.link}`);
      const openNow = async () =>
        ((await call('GET', '/_control/eio/sessions')) || []).filter(
          (x) => x.open && (x.channels || []).includes(config.channel),
        ).length;
      const before = await openNow();
      if (!before) throw new Error('The agent is not on the message channel: it cannot be told to exit.');
      await deliver({ status: 'idle' }, { status: 'stop' });
      const end = Date.now() + 15000;
      while ((await openNow()) >= before) {
        if (Date.now() > end) throw new Error('The agent did not leave the message channel after 15 s.');
        await new Promise((r) => setTimeout(r, 2000));
        if ((await openNow()) < before) break;
        await call('POST', '/_control/eio/push', {
          channel: config.channel,
          messages: [JSON.stringify({ key: 'console', data: { status: 'stop' } })],
        });
      }
      await call('POST', '/_control/default', {});
      if (share && share.link === a.link) setShare(null);
      message('The agent has exited.', 'info');
    });
  }

  // --- the share and its player -----------------------------------------------------------------
  function loadShare() {
    try {
      return JSON.parse(sessionStorage.getItem('vostrel.console.share')) || null;
    } catch (e) {
      return null;
    }
  }

  function setShare(s) {
    share = s;
    // The bearer token stays in this page's memory only.
    const kept = s && s.order.whipToken ? { ...s, order: { ...s.order, whipToken: undefined } } : s;
    sessionStorage.setItem('vostrel.console.share', JSON.stringify(kept));
    renderShare();
  }

  function renderShare() {
    const o = share && share.order;
    const el = $('share-state');
    el.dataset.state = o ? (o.status === 'request' ? 'sharing' : 'stopped') : 'none';
    el.textContent = !o
      ? 'No share.'
      : o.status === 'request'
        ? `Sharing ${o.sourceId} at ${o.quality} to ` +
          (o.streamMode === 'whip' ? `the WHIP endpoint ${o.whipUrl}` : `${o.rtmpUrl}/${o.streamName}`) +
          ` (cursor ${o.showCursor ? 'on' : 'off'}, highlight ${o.showCursorArea ? 'on' : 'off'}).`
        : `Stopped sharing ${o.sourceId}.`;
    player.follow(o && o.status === 'request' ? o : null);
  }

  // Plays the share from nginx-rtmp's HLS when it goes to the local server. The playlist appears
  // with the first segment, some seconds after the stream starts; until then the player waits.
  const player = {
    name: null,
    hls: null,
    timer: null,
    state(text) {
      $('player-state').textContent = text;
    },
    follow(o) {
      if (o && o.streamMode === 'whip') {
        this.stop();
        this.name = null;
        return this.state('A WHIP share is played at its endpoint, not here.');
      }
      const local = o && config.hls && o.rtmpUrl.replace(/\/+$/, '') === config.rtmpUrl.replace(/\/+$/, '');
      const name = local ? o.streamName : null;
      if (name === this.name) return;
      this.stop();
      this.name = name;
      if (!o) return this.state('');
      if (!local)
        return this.state(
          config.hls
            ? `Playing is possible for shares to ${config.rtmpUrl} only; this one goes to ${o.rtmpUrl}.`
            : 'This service was started without an HLS directory: no player.',
        );
      if (typeof Hls === 'undefined' || !Hls.isSupported()) return this.state('No HLS player in this browser.');
      // nginx-rtmp names the files after the stream; only plain names are served.
      if (!/^[\w-][\w.-]*$/.test(name)) return this.state(`The stream name ${name} is not one the player can fetch.`);
      this.wait();
    },
    stop() {
      clearTimeout(this.timer);
      this.timer = null;
      if (this.hls) this.hls.destroy();
      this.hls = null;
      const v = $('video');
      v.removeAttribute('src');
      v.load();
    },
    async wait(since = Date.now()) {
      const name = this.name;
      const src = `/hls/${encodeURIComponent(name)}.m3u8`;
      const waited = Math.round((Date.now() - since) / 1000);
      // The first segment closes at the agent's second keyframe, some 10 seconds in.
      this.state(
        waited < 30
          ? 'Waiting for the stream…'
          : `Still no stream after ${waited} s: the agent may have failed to capture or publish (its log says why).`,
      );
      let ok = false;
      try {
        ok = (await fetch(src, { cache: 'no-store' })).ok;
      } catch (e) {
        ok = false;
      }
      if (name !== this.name) return;
      if (!ok) {
        this.timer = setTimeout(() => this.wait(since), 1000);
        return;
      }
      const hls = new Hls({ liveSyncDurationCount: 1, liveMaxLatencyDurationCount: 4 });
      this.hls = hls;
      hls.on(Hls.Events.ERROR, (ev, d) => {
        if (!d.fatal || hls !== this.hls) return;
        // The stream restarted or paused: start over once the playlist is back.
        this.hls = null;
        hls.destroy();
        this.timer = setTimeout(() => this.wait(), 1000);
      });
      hls.on(Hls.Events.MANIFEST_PARSED, () => {
        this.state(`Playing ${name} from the local server.`);
        $('video').play().catch(() => {});
      });
      hls.loadSource(src);
      hls.attachMedia($('video'));
    },
  };

  // --- polling ----------------------------------------------------------------------------------
  async function poll() {
    try {
      const [requests, uploads, eio] = await Promise.all([
        call('GET', '/_control/requests'),
        call('GET', '/_control/uploads'),
        call('GET', '/_control/eio/sessions').catch(() => []),
      ]);
      // Rebuilt from the records each time; an agent whose records the control API forgot stays.
      const reports = absorbRequests(requests);
      absorbUploads(reports, uploads);
      sessions = Array.isArray(eio) ? eio : [];
      $('service-state').textContent = `service at ${location.host}`;
    } catch (e) {
      $('service-state').textContent = `the service does not answer: ${e.message}`;
      return;
    } finally {
      setTimeout(poll, pollMs);
    }
    renderAgents();
  }

  async function init() {
    $('share-form').addEventListener('submit', (e) => {
      e.preventDefault();
      start();
    });
    $('stop').onclick = stop;
    $('end-agent').onclick = endAgent;
    $('cursor').onchange = switches;
    $('highlight').onchange = switches;
    $('agent').onchange = () => {
      selected = null;
      renderAgents();
    };
    try {
      Object.assign(config, await call('GET', '/console/config'));
    } catch (e) {
      message(`The console's settings did not load (${e.message}); playing may not work.`);
    }
    $('rtmp-url').value = config.rtmpUrl;
    if (config.whipUrl) $('whip-url').value = config.whipUrl;
    for (const r of document.querySelectorAll('input[name="mode"]')) r.onchange = showModeFields;
    showModeFields();
    if (share) {
      $('cursor').checked = share.order.showCursor;
      $('highlight').checked = share.order.showCursorArea;
    }
    renderShare();
    poll();
  }

  init();
})();
