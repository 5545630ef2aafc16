// Start page: signs the user in through the system browser, then sends them
// into the studio. It talks to the native side only through the program's
// own routes; every view change goes through `show`.
(function () {
  'use strict';

  var VIEWS = ['loading', 'signed-out', 'waiting', 'signed-in'];
  var CODE_PLACEHOLDER = '····-····';
  var DEFAULT_RETURN = '/online/';

  // Only a path of this site: "/x", never "//host", "/\host" (browsers read
  // the backslash as a slash) or anything with a scheme.
  function safeReturnAddress(value) {
    if (typeof value !== 'string' || value.charAt(0) !== '/') return DEFAULT_RETURN;
    var second = value.charAt(1);
    if (second === '/' || second === '\\') return DEFAULT_RETURN;
    if (value.indexOf('://') >= 0) return DEFAULT_RETURN;
    return value;
  }

  function readQuery(search) {
    var params = new URLSearchParams(search || '');
    return {
      openedToSignIn: params.get('signin') === '1' || params.get('signup') === '1',
      returnAddress: safeReturnAddress(params.get('return'))
    };
  }

  window.VantzHome = { safeReturnAddress: safeReturnAddress, readQuery: readQuery };

  if (typeof document === 'undefined' || !document.getElementById('loading')) return;

  var query = readQuery(location.search);
  var state = { pollTimer: null, leaving: false, site: null };

  function $(id) { return document.getElementById(id); }

  function show(view) {
    VIEWS.forEach(function (v) { $(v).hidden = v !== view; });
  }

  function setError(text) {
    var el = $('error');
    el.textContent = text || '';
    el.hidden = !text;
  }

  function getJson(path) {
    return fetch(path, { cache: 'no-store' }).then(function (res) {
      if (!res.ok) throw new Error('HTTP ' + res.status);
      return res.json();
    });
  }

  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body === undefined ? {} : body)
    }).then(function (res) {
      return res.text().then(function (text) {
        var parsed = {};
        try {
          var v = JSON.parse(text);
          if (v && typeof v === 'object') parsed = v;
        } catch (e) { /* not JSON: an empty object */ }
        return { ok: res.ok, body: parsed };
      });
    });
  }

  function leave() {
    if (state.leaving) return;
    state.leaving = true;
    stopPolling();
    location.replace(query.returnAddress);
  }

  function applyBrowserHint(record) {
    var url = record && typeof record.approveUrl === 'string' ? record.approveUrl : '';
    var missing = !!record && record.browserOpened === false && !!url;
    var link = $('approve-link');
    if (missing) {
      link.textContent = url;
      link.href = url;
    }
    $('no-browser').hidden = !missing;
  }

  function render(status) {
    var signIn = (status && status.signIn) || {};
    if (signIn.active) {
      $('user-code').textContent = signIn.userCode || CODE_PLACEHOLDER;
      applyBrowserHint(signIn);
      show('waiting');
      return;
    }
    if (signIn.error) setError(signIn.error);
    if (!status || !status.signedIn) {
      show('signed-out');
      return;
    }
    var name = status.user && status.user.username;
    $('who').textContent = name ? ', ' + name : '';
    show('signed-in');
  }

  function refresh() {
    return getJson('/__desktop/auth/status').then(function (status) {
      var wasWaiting = !$('waiting').hidden;
      render(status);
      var active = !!(status && status.signIn && status.signIn.active);
      if (wasWaiting && status && status.signedIn && !active && !state.leaving) leave();
      return status;
    });
  }

  function stopPolling() {
    if (state.pollTimer !== null) {
      clearInterval(state.pollTimer);
      state.pollTimer = null;
    }
  }

  function startPolling() {
    if (state.pollTimer !== null) return;
    state.pollTimer = setInterval(function () {
      refresh().then(function (status) {
        if (!(status && status.signIn && status.signIn.active)) stopPolling();
      }, function () { /* the next tick tries again */ });
    }, 1000);
  }

  function site() {
    if (state.site) return Promise.resolve(state.site);
    return getJson('/__desktop/info').then(function (info) {
      state.site = info && info.site;
      return state.site;
    });
  }

  var actions = {
    'sign-in': function (button) {
      setError('');
      button.disabled = true;
      post('/__desktop/auth/start').then(function (answer) {
        button.disabled = false;
        if (!answer.ok) {
          setError(answer.body.error || "Couldn't start sign-in.");
          return;
        }
        $('user-code').textContent = answer.body.userCode || CODE_PLACEHOLDER;
        applyBrowserHint(answer.body);
        show('waiting');
        startPolling();
      }, function () {
        button.disabled = false;
        setError("Couldn't start sign-in.");
      });
    },
    create: function () {
      site().then(function (origin) {
        if (origin) return post('/__desktop/open-external', { url: origin + '/?signup=1' });
      }).catch(function () { /* nothing to show */ });
    },
    reopen: function () {
      post('/__desktop/auth/reopen').then(function (answer) {
        if (answer.body.opened === false) $('no-browser').hidden = false;
      }, function () { /* nothing to show */ });
    },
    'copy-link': function () {
      var text = $('approve-link').textContent;
      var said = $('copy-said');
      var say = function (words) { said.textContent = words; said.hidden = false; };
      var refused = function () { say("Couldn't copy the link: select it above and copy it yourself."); };
      try {
        if (!navigator.clipboard || !navigator.clipboard.writeText) { refused(); return; }
        navigator.clipboard.writeText(text).then(function () {
          say("Link copied: paste it into your browser's address bar.");
        }, refused);
      } catch (e) { refused(); }
    },
    cancel: function () {
      post('/__desktop/auth/cancel').catch(function () {}).then(function () {
        return refresh();
      }).catch(function () {});
    },
    'open-studio': function () {
      if (state.leaving) return;
      state.leaving = true;
      location.assign(query.returnAddress);
    },
    'sign-out': function (button) {
      button.disabled = true;
      post('/__desktop/auth/signout').catch(function () {}).then(function () {
        button.disabled = false;
        return refresh();
      }).catch(function () {});
    }
  };

  document.addEventListener('click', function (event) {
    var button = event.target.closest && event.target.closest('button');
    if (!button || !actions[button.id] || button.disabled) return;
    actions[button.id](button);
  });

  getJson('/__desktop/info').then(function (info) {
    if (info && typeof info.version === 'string') $('version').textContent = 'Vantz Tolve DJ ' + info.version;
    if (info && info.site) state.site = info.site;
  }, function () { /* the line stays empty */ });

  // The ASIO credit stands only where an ASIO driver is installed.
  getJson('/__desktop/audio/devices').then(function (answer) {
    var devices = answer && Array.isArray(answer.devices) ? answer.devices : [];
    $('credits').hidden = !devices.some(function (d) { return d && d.kind === 'asio'; });
  }, function () { /* the line stays hidden */ });

  refresh().then(function (status) {
    if (status && status.signIn && status.signIn.active) startPolling();
    if (status && status.signedIn && query.openedToSignIn && !state.leaving) leave();
  }, function () {
    setError("Couldn't read the sign-in state.");
    show('signed-out');
  });
})();
