// The movie's script: the bridge to the update manager (the window's script message handler, or
// the browser transport's POST /call and event stream), the ten signal receivers and the pages.
'use strict';

(function () {
  const SIGNAL_ROOT = '_global.com.PatcherInterface.';

  // ---- bridge ------------------------------------------------------------------------------
  const nativeBridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.patcher;
  // The browser transport's per-run token: the page is opened at "/?token=<token>" and sends it
  // with every call (a header) and on its event stream (the query).
  const token = nativeBridge ? '' : new URLSearchParams(location.search).get('token') || '';

  function callHost(cls, method, args) {
    const call = { class: cls, method: method, args: args || [] };
    let answer;
    if (nativeBridge) {
      answer = Promise.resolve(nativeBridge.postMessage(call)).then((reply) => (typeof reply === 'string' ? JSON.parse(reply) : reply));
    } else {
      answer = fetch('/call', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-Ashkarra-Token': token },
        body: JSON.stringify(call),
      }).then((response) => response.json());
    }
    return answer.then((reply) => {
      if (!reply || !reply.ok) throw new Error((reply && reply.error) || 'call failed: ' + method);
      return reply.value;
    });
  }
  const P = (method, ...args) => callHost('Patcher', method, args);
  const H = (method, ...args) => callHost('Host', method, args);
  const log = (text) => H('Log', String(text)).catch(() => {});

  // ---- signal receivers (the path the host invokes) -------------------------------------------
  const handlers = {};
  const Patcher = {};
  [
    'SignalInitialize', 'SignalStatusTextChanged', 'SignalProgressChanged', 'SignalPatchNotesDownloaded',
    'SignalRDBStatusChanged', 'SignalEULADownloaded', 'SignalDownloadSizeChanged', 'SignalPatchingDone',
    'SignalValidatingDone', 'SignalBundleGroupsUpdated',
  ].forEach((name) => {
    Patcher[name] = {
      Emit: (...args) => {
        try {
          const result = handlers[name](...args);
          if (result && typeof result.catch === 'function') result.catch((error) => log(name + ': ' + error));
        } catch (error) {
          log(name + ': ' + error);
        }
      },
    };
  });
  const Host = {
    SetOpaque: (opaque) => document.documentElement.classList.toggle('opaque', !!opaque),
  };
  window._global = { com: { PatcherInterface: { Patcher: Patcher, Host: Host } } };

  // Delivers an event of the browser transport: {"method": "<path>.Emit", "args": [...]}.
  function deliver(event) {
    if (typeof event.method !== 'string' || !event.method.startsWith(SIGNAL_ROOT)) return;
    const path = event.method.split('.');
    let target = window;
    for (let i = 0; i < path.length - 1 && target; ++i) target = Object.prototype.hasOwnProperty.call(target, path[i]) ? target[path[i]] : undefined;
    const fn = target && target[path[path.length - 1]];
    if (typeof fn === 'function') fn.apply(target, Array.isArray(event.args) ? event.args : []);
  }

  // ---- page state ------------------------------------------------------------------------------
  const $ = (id) => document.getElementById(id);
  const state = {
    done: false,
    failed: false,
    eulaRequired: false,
    eulaAccepted: false,
    rdbReady: true,
  };

  // The notes and the licence come from the server: they sit in sandboxed frames where no script
  // of theirs runs (no "allow-scripts"), so they can never reach the bridge. The frames share
  // this page's origin only so that this script can hear their link clicks: a click on an
  // http(s) link opens it in the player's browser through the host; every other click on a link
  // goes nowhere. WebKit runs no listener in a frame without scripts: there the click follows the
  // link in its frame, and the window hands that navigation to the player's browser instead.
  function openLinksOutside(frame) {
    frame.addEventListener('load', () => {
      const doc = frame.contentDocument;
      if (!doc) {
        log('links of ' + frame.id + ' cannot be opened: the frame is not readable');
        return;
      }
      doc.addEventListener('click', (event) => {
        const link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
        if (!link) return;
        event.preventDefault();
        if (/^https?:\/\//i.test(link.href)) P('ShowExternalURL', link.href).catch(log);
      });
    });
  }

  function setFrame(frame, html) {
    frame.srcdoc = '<!DOCTYPE html><meta charset="utf-8"><style>' +
      ':root{color-scheme:dark}body{font:14px/1.5 "Cantarell","Noto Sans","DejaVu Sans",sans-serif;color:#dfe3ec;background:transparent;margin:10px 14px}' +
      'h1,h2,h3{color:#f3cf7a;font-weight:600;margin:.2em 0 .5em}h1{font-size:20px}h2{font-size:16px}a{color:#7fe3d6}' +
      '</style>' + html;
  }

  openLinksOutside($('notes-frame'));
  openLinksOutside($('licence-frame'));

  function updatePlay() {
    const mayPlay = state.done && !state.failed && (!state.eulaRequired || state.eulaAccepted);
    $('play-button').disabled = !mayPlay;
  }

  function showToast(text) {
    const toast = $('toast');
    toast.textContent = text;
    toast.hidden = false;
    clearTimeout(showToast.timer);
    showToast.timer = setTimeout(() => { toast.hidden = true; }, 3000);
  }

  // Every label: its key through the translator, all shown together once every answer is in, so
  // the window never mixes two languages; the English text in the page stays when the database
  // has none. Only the latest round is shown (a language change may overtake the start's).
  const translateAll = latestOnly(async () => {
    const texts = [...document.querySelectorAll('[data-text]')];
    const titles = [...document.querySelectorAll('[data-title]')];
    const ask = (key) => H('Translate', key).catch(() => null);
    const [textAnswers, titleAnswers] = await Promise.all([
      Promise.all(texts.map((element) => ask(element.dataset.text))),
      Promise.all(titles.map((element) => ask(element.dataset.title))),
    ]);
    return () => {
      texts.forEach((element, i) => {
        const t = textAnswers[i];
        if (t && t.translated && t.text) element.textContent = t.text;
      });
      titles.forEach((element, i) => {
        const t = titleAnswers[i];
        if (t && t.translated && t.text) element.title = t.text;
      });
      document.title = $('title').textContent;
    };
  });

  function translated(key, fallback) {
    return H('Translate', key).then((t) => (t && t.translated && t.text ? t.text : fallback)).catch(() => fallback);
  }

  // A list is asked for again while an earlier answer may still be on its way (the start and a
  // signal of the update): only the answer to the latest question is shown.
  function latestOnly(ask) {
    let generation = 0;
    return async () => {
      const mine = ++generation;
      const show = await ask();
      if (mine === generation) show();
    };
  }

  const fillLanguages = latestOnly(async () => {
    const count = await P('GetLanguageCount');
    const options = [];
    for (let i = 0; i < count; ++i) options.push(P('GetLanguageName', i).then((name) => P('GetLanguageCode', i).then((code) => ({ name, code }))));
    const list = await Promise.all(options);
    const selection = String(await P('GetLanguageSelection'));
    return () => {
      const select = $('language-select');
      select.replaceChildren(...list.map((entry, i) => new Option(entry.name || entry.code, String(i))));
      select.value = selection;
    };
  });

  // The screen modes of the display, and first "Desktop": the value (0, 0) of "DisplayResolution",
  // which makes the game follow the size of the screen whatever it is.
  const SCREEN_VALUE = 'DisplayResolution';
  let screenModes = [];

  async function fillScreenModes() {
    const select = $('screen-select');
    const [count, screenWidth, screenHeight] = await Promise.all([P('GetDisplayModeCount'), P('GetScreenResX'), P('GetScreenResY')]);
    const modes = [];
    for (let i = 0; i < count; ++i) modes.push(Promise.all([P('GetDisplayModeWidth', i), P('GetDisplayModeHeight', i)]));
    screenModes = await Promise.all(modes);
    const desktop = await translated('$Patcher:uiDesktop', 'Desktop');
    const options = screenModes.map(([w, h], i) => new Option(w + ' \u00d7 ' + h, String(i)));
    if (screenWidth > 0 && screenHeight > 0) options.unshift(new Option(desktop + ' (' + screenWidth + ' \u00d7 ' + screenHeight + ')', 'desktop'));
    select.replaceChildren(...options);
    const [x, y] = await Promise.all([P('GetOptionIPointX', SCREEN_VALUE), P('GetOptionIPointY', SCREEN_VALUE)]);
    select.value = x === 0 && y === 0 && options.length > count ? 'desktop' : String(await P('GetScreenModeSelection'));
    select.disabled = options.length === 0;
  }

  async function selectScreenMode(value) {
    if (value === 'desktop') {
      await P('SetOptionIPoint', SCREEN_VALUE, 0, 0);
      return;
    }
    const index = Number(value);
    await P('SelectScreenMode', index);
    // A mode that already was the selection is kept as it is: after "Desktop" its size is set here.
    if ((await P('GetOptionIPointX', SCREEN_VALUE)) === 0) await P('SetOptionIPoint', SCREEN_VALUE, ...screenModes[index]);
  }

  // Settings bound to named values: a switch holds a bool, a list an integer.
  const isSwitch = (input) => input.type === 'checkbox';

  async function fillOptions() {
    for (const input of document.querySelectorAll('[data-option]')) {
      const name = input.dataset.option;
      if (isSwitch(input)) input.checked = !!(await P('GetOptionBool', name));
      else input.value = String(await P('GetOptionInt', name));
    }
    // The DirectX 10 client needs hardware for it; a choice already stored stays shown.
    const directX10 = !!(await P('CheckForDirectX10Hardware'));
    $('directx-select').options[1].disabled = !directX10 && $('directx-select').value !== '1';
    $('directx-hint').hidden = directX10;
  }

  function saveOption(input) {
    const name = input.dataset.option;
    return isSwitch(input) ? P('SetOptionBool', name, input.checked) : P('SetOptionInt', name, Number(input.value));
  }

  // The account and support pages: their addresses are texts of the text database (a page per
  // language); a button shows only when the database has an http(s) address for it.
  function fillAddressButtons() {
    return Promise.all([...document.querySelectorAll('[data-address]')].map((button) => translated(button.dataset.address, '').then((address) => {
      button.dataset.url = /^https?:\/\//i.test(address) ? address : '';
      button.hidden = !button.dataset.url;
    })));
  }

  const fillBundles = latestOnly(async () => {
    const count = await P('GetBundleCount');
    const required = await translated('$Patcher:uiRequired', 'required');
    const items = [];
    for (let i = 0; i < count; ++i) {
      const [name, selected, mandatory] = await Promise.all([P('GetBundleName', i), P('IsBundleSelected', i), P('IsBundleMandatory', i)]);
      const item = document.createElement('li');
      const label = document.createElement('label');
      label.className = 'switch';
      const input = document.createElement('input');
      input.type = 'checkbox';
      input.checked = !!selected;
      input.disabled = !!mandatory;
      input.dataset.bundle = String(i);
      input.addEventListener('change', () => P('ActivateBundle', i, input.checked).catch(log));
      const track = document.createElement('span');
      track.className = 'track';
      const text = document.createElement('span');
      text.textContent = name || 'Pack ' + (i + 1);
      label.append(input, track, text);
      if (mandatory) {
        const tag = document.createElement('span');
        tag.className = 'tag';
        tag.textContent = required;
        label.append(tag);
      }
      item.append(label);
      items.push(item);
    }
    return () => $('bundle-list').replaceChildren(...items);
  });

  async function showEulaIfNeeded() {
    state.eulaRequired = !!(await P('GetShowEULAFlag'));
    $('licence-card').hidden = !state.eulaRequired || state.eulaAccepted;
    $('notes-card').hidden = state.eulaRequired && !state.eulaAccepted;
    if (state.eulaRequired && (await P('RequestEULA'))) setFrame($('licence-frame'), await P('GetEULAText'));
    updatePlay();
  }

  function setProgress(fraction, text) {
    const percent = Math.max(0, Math.min(100, Number(fraction) * 100 || 0));
    $('progress-fill').style.width = percent.toFixed(1) + '%';
    $('progress').setAttribute('aria-valuenow', String(Math.floor(percent)));
    $('progress-text').textContent = text ? Math.floor(percent) + '%  \u00b7  ' + text : '';
  }

  function setDownloadSize(text) {
    $('download-size-value').textContent = text || '';
    $('download-size').hidden = !text;
  }

  // ---- signals ---------------------------------------------------------------------------------
  function refreshLists() {
    return Promise.all([translateAll(), fillLanguages(), fillBundles(), fillAddressButtons()]);
  }

  // Signals that arrive while the start asks for the same figure are newer than its answer.
  const shownSince = { size: 0, progress: 0 };

  handlers.SignalInitialize = async () => {
    const since = { ...shownSince };
    const [size, progress] = await Promise.all([P('GetTotalDownloadSize'), P('GetProgress')]);
    if (since.size === shownSince.size) setDownloadSize(size);
    if (since.progress === shownSince.progress) setProgress(progress, '');
    await Promise.all([refreshLists(), fillScreenModes(), fillOptions()]);
    await showEulaIfNeeded();
    document.documentElement.dataset.initialised = 'true';
  };
  handlers.SignalStatusTextChanged = (text) => {
    $('status').textContent = text;
  };
  handlers.SignalProgressChanged = (fraction, text) => {
    ++shownSince.progress;
    setProgress(fraction, text);
  };
  handlers.SignalPatchNotesDownloaded = (html) => {
    setFrame($('notes-frame'), html);
    $('notes-frame').hidden = !html;
    $('notes-empty').hidden = !!html;
  };
  handlers.SignalRDBStatusChanged = (status) => {
    state.rdbReady = Number(status) !== 0;
    $('validate-button').disabled = !state.rdbReady;
    $('restart-button').disabled = !state.rdbReady;
  };
  handlers.SignalEULADownloaded = (html) => {
    setFrame($('licence-frame'), html);
    showEulaIfNeeded().catch(log);
  };
  handlers.SignalDownloadSizeChanged = (text) => {
    ++shownSince.size;
    setDownloadSize(text);
  };
  handlers.SignalPatchingDone = (success) => {
    state.done = true;
    state.failed = Number(success) === 0;
    $('status').classList.toggle('failed', state.failed);
    $('status').classList.toggle('done', !state.failed);
    $('progress').classList.toggle('failed', state.failed);
    // The end of the run shows a full bar without the transfer text.
    if (!state.failed) setProgress(1, '');
    updatePlay();
    // The update may have brought texts, languages and bundle groups.
    refreshLists().catch(log);
  };
  handlers.SignalValidatingDone = () => {
    translated('$Patcher:uiValidated', 'Validation finished.').then(showToast);
  };
  // The groups arrive with the update; on a first run so does the text database, with the
  // languages, the labels and the groups' names.
  handlers.SignalBundleGroupsUpdated = () => refreshLists();

  // ---- user input ------------------------------------------------------------------------------
  function showPage(name) {
    $('page-main').hidden = name !== 'main';
    $('page-settings').hidden = name !== 'settings';
    $('settings-button').classList.toggle('active', name === 'settings');
  }

  function wireInput() {
    $('play-button').addEventListener('click', () => P('StartGame').catch(log));
    $('cancel-button').addEventListener('click', () => P('Cancel').catch(log));
    $('close-button').addEventListener('click', () => P('Cancel').catch(log));
    $('minimise-button').addEventListener('click', () => P('MinimizeWindow').catch(log));
    $('settings-button').addEventListener('click', () => showPage($('page-settings').hidden ? 'settings' : 'main'));
    $('back-button').addEventListener('click', () => showPage('main'));
    $('accept-button').addEventListener('click', () => {
      state.eulaAccepted = true;
      $('licence-card').hidden = true;
      $('notes-card').hidden = false;
      updatePlay();
    });
    $('validate-button').addEventListener('click', () => P('ValidateRDB', false).catch(log));
    $('restart-button').addEventListener('click', () => P('RestartDownload').catch(log));
    // The labels follow the language at once; what the server sends in it, at the next start.
    $('language-select').addEventListener('change', (event) => {
      $('language-hint').hidden = false;
      P('SelectLanguage', Number(event.target.value)).then(refreshLists).catch(log);
    });
    $('screen-select').addEventListener('change', (event) => selectScreenMode(event.target.value).catch(log));
    document.querySelectorAll('[data-option]').forEach((input) => {
      input.addEventListener('change', () => saveOption(input).catch(log));
    });
    document.querySelectorAll('[data-address]').forEach((button) => {
      button.addEventListener('click', () => {
        if (button.dataset.url) P('ShowExternalURL', button.dataset.url).catch(log);
      });
    });
    // A press where the movie has no shape (the transparent margin, the title bar) moves the window.
    document.addEventListener('mousedown', (event) => {
      if (event.button !== 0) return;
      const target = event.target;
      if (target === document.documentElement || target === document.body || (target.closest('[data-drag]') && !target.closest('button'))) {
        P('BeginMoveWindow').catch(() => {});
      }
    });
  }

  // ---- start -----------------------------------------------------------------------------------
  function start() {
    wireInput();
    if (nativeBridge) {
      H('Ready').catch(log);
      return;
    }
    // The host sends the answer to "Ready" as events, so the stream must be open first; a
    // reconnecting stream resumes by itself (Last-Event-ID), "Ready" is said once per page.
    const events = new EventSource('/events?token=' + encodeURIComponent(token));
    let ready = false;
    events.onmessage = (message) => deliver(JSON.parse(message.data));
    events.onopen = () => {
      if (ready) return;
      ready = true;
      H('Ready').catch(log);
    };
  }

  window.addEventListener('error', (event) => log('script error: ' + event.message));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
