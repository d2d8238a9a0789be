// The page bridge script, served as /_shim.js and put into every page of the local server.
// Slide templates and modules were written for the legacy desktop player; this lets them run
// here unchanged: it makes the page look like that player's renderer, carries its IPC calls to
// the bridge route (POST /_ipc/<channel>), reports a module's own duration to the player page,
// and routes remote addresses through the content proxy.
// Every step has its own guard, so one that fails leaves the others working.
(function () {
  "use strict";

  if (window.__QV_SHIM_INSTALLED__ === true) return;
  window.__QV_SHIM_INSTALLED__ = true;

  var QV_VERSION = "__QV_PLAYER_VERSION__";
  var IPC_BASE = "/_ipc/";
  var READY_CHANNEL = "ready-to-show-template";
  // A pre-render window: the player never fades it in, and its frames may be throttled.
  var RENDER_FLAG = /[?&]_render=1(?:&|$)/;
  var READY_TIMER_MS = 150;
  var DURATION_MAX_SECONDS = 600;

  var slice = Array.prototype.slice;
  var listeners = new Map(); // channel -> Set of functions
  var durationPosted = false;

  // The transport keeps the browser's own open: the address hooks below must not see the
  // bridge's requests, and getmedia calls made from inside a hook must not come back to it.
  var nativeOpen = XMLHttpRequest.prototype.open;
  var nativeParse = JSON.parse;
  var parseJson = nativeParse;

  function warn() {
    try {
      console.warn.apply(console, arguments);
    } catch (_) {}
  }

  function logError() {
    try {
      console.error.apply(console, arguments);
    } catch (_) {}
  }

  // The first "id" of the page's query, percent-decoded; "" when there is none or it does not
  // decode. The player's slide addresses and pre-render windows carry the message or module id.
  var PAGE_ID = (function () {
    var m = /[?&]id=([^&#]*)/.exec(location.search);
    if (!m) return "";
    try {
      return decodeURIComponent(m[1]);
    } catch (_) {
      return "";
    }
  })();

  function inFrame() {
    return !!window.parent && window.parent !== window;
  }

  function renderWindow() {
    return RENDER_FLAG.test(location.search);
  }

  // --- Identification: templates pick the library paths meant for the desktop player. -------

  try {
    if (typeof window.process === "undefined") {
      window.process = { type: "renderer", versions: { electron: "qv-brivel" } };
    }
  } catch (_) {}

  try {
    window.qvPlayer = Object.freeze({ runtime: "brivel", version: QV_VERSION });
  } catch (_) {}

  try {
    var userAgent = navigator.userAgent + " orvanteel/" + QV_VERSION + " electron/qv-brivel";
    Object.defineProperty(navigator, "userAgent", {
      configurable: true,
      get: function () {
        return userAgent;
      },
    });
  } catch (_) {}

  // --- Module duration: a module announces its play time in the JSON config it parses. ------

  function reportDuration(value) {
    if (durationPosted || !value || typeof value !== "object") return;
    var seconds = value.duration;
    if (typeof seconds !== "number" || !(seconds > 0) || seconds > DURATION_MAX_SECONDS) return;
    if (typeof value.id !== "string" && typeof value.template !== "string") return;
    if (!inFrame()) return;
    durationPosted = true;
    console.log("[qv-shim] qv-module-duration posted: seconds=" + seconds + " (config id=" + value.id + ")");
    window.parent.postMessage({ type: "qv-module-duration", seconds: seconds, id: PAGE_ID }, "*");
  }

  // --- First paint: a slide put in alone shows once its page has painted. ------------------
  // Two animation frames after the document is parsed its first frame is on screen: the player
  // page need not wait for every picture of the page (its load event).
  function reportPainted() {
    if (!inFrame() || renderWindow()) return;
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        window.parent.postMessage({ type: "qv-painted", id: PAGE_ID }, "*");
      });
    });
  }

  try {
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", reportPainted);
    else reportPainted();
  } catch (e) {
    warn("qv painted report failed", e);
  }

  try {
    var durationParse = function parse(text, reviver) {
      var result = nativeParse.call(JSON, text, reviver);
      try {
        reportDuration(result);
      } catch (_) {}
      return result;
    };
    JSON.parse = durationParse;
    parseJson = durationParse;
  } catch (e) {
    warn("qv module-duration hook failed", e);
  }

  // --- Transport ----------------------------------------------------------------------------

  function ipcAddress(channel, render) {
    var query = [];
    if (PAGE_ID !== "") query.push("id=" + encodeURIComponent(PAGE_ID));
    if (render) query.push("_render=1");
    return IPC_BASE + channel + (query.length ? "?" + query.join("&") : "");
  }

  function replyValue(text) {
    try {
      return parseJson.call(JSON, text);
    } catch (_) {
      return text;
    }
  }

  // One bridge request. Blocking: the reply value, or null when it failed. Non-blocking:
  // undefined at once, the reply is never looked at. render marks a pre-render window's call.
  function call(channel, args, blocking, render) {
    var xhr = new XMLHttpRequest();
    try {
      nativeOpen.call(xhr, "POST", ipcAddress(channel, render), !blocking);
      xhr.setRequestHeader("Content-Type", "application/json");
      xhr.send(JSON.stringify(args));
    } catch (e) {
      logError("ipc send error", channel, e);
      return null;
    }
    if (!blocking) return undefined;
    if (xhr.status >= 200 && xhr.status <= 299) return replyValue(xhr.responseText);
    warn("ipc " + channel + " HTTP " + xhr.status, xhr.responseText);
    return null;
  }

  // The player cross-fades a slide in on this signal; a canvas template gets two frames to paint
  // first, and the timer bounds the wait where frames are throttled.
  function signalReady(args) {
    // Marked, so that the core only ends the pre-render's wait: no fade will come for it.
    if (renderWindow()) {
      call(READY_CHANNEL, args, false, true);
      return;
    }
    var sent = false;
    var fire = function () {
      if (sent) return;
      sent = true;
      call(READY_CHANNEL, args, false);
    };
    setTimeout(fire, READY_TIMER_MS);
    try {
      requestAnimationFrame(function () {
        try {
          requestAnimationFrame(fire);
        } catch (_) {}
      });
    } catch (_) {}
  }

  function withoutTrailingSlashes(path) {
    return path.replace(/\/+$/, "");
  }

  // A template page moves to the page that getfields rendered from it; the rendered page runs
  // the same code and must stay.
  function followRenderedPage(result, firstArg) {
    if (!result || typeof result !== "object") return;
    var rendered = result.rendered_url;
    if (typeof rendered !== "string" || rendered === "") return;
    var target = new URL(rendered, location.href);
    if (withoutTrailingSlashes(target.pathname) === withoutTrailingSlashes(location.pathname)) return;
    location.replace(rendered + "?id=" + firstArg + (renderWindow() ? "&_render=1" : ""));
  }

  function send(channel) {
    var args = slice.call(arguments, 1);
    if (channel === READY_CHANNEL) {
      signalReady(args);
      return undefined;
    }
    // A pre-render window's getfields is marked: only there is the page the message's current
    // template, so only there do its fields fit the page the core writes and records.
    var result = call(channel, args, true, channel === "getfields" && renderWindow());
    if (channel === "getfields") {
      try {
        followRenderedPage(result, args[0]);
      } catch (_) {}
    }
    return result;
  }

  function sendSync(channel) {
    return call(channel, slice.call(arguments, 1), true);
  }

  function invoke(channel) {
    var args = slice.call(arguments, 1);
    return new Promise(function (resolve, reject) {
      var xhr = new XMLHttpRequest();
      xhr.onload = function () {
        if (xhr.status >= 200 && xhr.status <= 299) resolve(replyValue(xhr.responseText));
        else reject(new Error("HTTP " + xhr.status));
      };
      xhr.onerror = xhr.onabort = xhr.ontimeout = function () {
        reject(new Error("network"));
      };
      nativeOpen.call(xhr, "POST", IPC_BASE + channel, true);
      xhr.setRequestHeader("Content-Type", "application/json");
      xhr.send(JSON.stringify(args));
    });
  }

  // --- Listeners, and the events the player page posts into its frame ------------------------

  function addListener(channel, fn) {
    var set = listeners.get(channel);
    if (!set) {
      set = new Set();
      listeners.set(channel, set);
    }
    set.add(fn);
  }

  function removeListener(channel, fn) {
    var set = listeners.get(channel);
    if (set) set.delete(fn);
  }

  try {
    window.addEventListener("message", function (event) {
      // Only the frame's parent, the player page, speaks to the page's listeners.
      if (!inFrame() || event.source !== window.parent) return;
      var data = event.data;
      if (!data || typeof data !== "object" || data.type !== "qv-ipc-event" || typeof data.channel !== "string") return;
      var set = listeners.get(data.channel);
      if (!set) return;
      var args = [{}].concat(Array.isArray(data.args) ? data.args : []);
      Array.from(set).forEach(function (fn) {
        try {
          fn.apply(null, args);
        } catch (e) {
          warn("qv-ipc-event " + data.channel + " handler threw", e);
        }
      });
    });
  } catch (e) {
    warn("qv ipc-event relay failed", e);
  }

  try {
    var ipcRenderer = {
      send: send,
      sendSync: sendSync,
      invoke: invoke,
      on: function (channel, fn) {
        addListener(channel, fn);
        return ipcRenderer;
      },
      once: function (channel, fn) {
        var wrapper = function () {
          removeListener(channel, wrapper);
          return fn.apply(this, arguments);
        };
        addListener(channel, wrapper);
        return ipcRenderer;
      },
      removeListener: function (channel, fn) {
        removeListener(channel, fn);
        return ipcRenderer;
      },
      removeAllListeners: function (channel) {
        listeners.delete(channel);
        return ipcRenderer;
      },
    };
    var electron = {
      ipcRenderer: ipcRenderer,
      remote: {
        require: function () {
          return null;
        },
      },
    };
    window.electron = electron;
    window.require = function require(name) {
      if (name === "electron") return electron;
      if (name === "electron-log") return console;
      throw new Error("require(" + name + ") not supported in ZE Doruvo");
    };
  } catch (e) {
    warn("qv ipc setup failed", e);
  }

  // --- Address routing ------------------------------------------------------------------------

  // The upstream host when this page itself came through the proxy, as written in the path.
  var QV_PROXY_HOST = (function () {
    var m = /^\/_proxy\/([^\/]+)/.exec(location.pathname);
    return m ? m[1] : null;
  })();
  var QV_LOCAL_PROXY_PREFIX = "http://" + location.host + "/_proxy/";
  var ABSOLUTE_WEB = /^https?:\/\//i;

  // The address resolved against the document's base, or null when it does not resolve.
  function resolve(value) {
    try {
      return new URL(value, document.baseURI);
    } catch (_) {
      return null;
    }
  }

  // The proxy address the bridge gives an absolute address; the value itself when it gives none.
  function proxyThroughBridge(value) {
    var reply = call("getmedia", [PAGE_ID === "" ? 0 : PAGE_ID, value], true);
    return typeof reply === "string" && reply !== "" ? reply : value;
  }

  function remoteWebAddress(value) {
    if (typeof value !== "string" || value === "" || !ABSOLUTE_WEB.test(value)) return false;
    var url = resolve(value);
    return !!url && url.origin !== location.origin;
  }

  function proxyFrameSource(frame, value) {
    try {
      if (!remoteWebAddress(value)) return value;
      if (frame && frame.dataset && frame.dataset.qvDirect === "1") return value;
      return proxyThroughBridge(value);
    } catch (e) {
      warn("qv iframe-src rewrite failed", e);
      return value;
    }
  }

  // Redefines an address property so that an assigned value passes transform first; the
  // browser's getter stays. A property without a setter is left as it is.
  function hookSetter(proto, property, transform) {
    var d = Object.getOwnPropertyDescriptor(proto, property);
    if (!d || typeof d.set !== "function") return;
    var set = d.set;
    Object.defineProperty(proto, property, {
      configurable: true,
      enumerable: d.enumerable,
      get: d.get,
      set: function (value) {
        return set.call(this, transform(this, value));
      },
    });
  }

  function isFrame(element) {
    return typeof HTMLIFrameElement !== "undefined" && element instanceof HTMLIFrameElement;
  }

  // Frames the page points at other hosts load through the proxy.
  try {
    hookSetter(HTMLIFrameElement.prototype, "src", proxyFrameSource);
  } catch (e) {
    warn("qv iframe-src setter hook failed", e);
  }

  try {
    var frameSetAttribute = Element.prototype.setAttribute;
    Element.prototype.setAttribute = function setAttribute(name, value) {
      var args = slice.call(arguments);
      if (args.length > 1 && isFrame(this) && String(name).toLowerCase() === "src") {
        args[1] = proxyFrameSource(this, args[1]);
      }
      return frameSetAttribute.apply(this, args);
    };
  } catch (e) {
    warn("qv setAttribute hook failed", e);
  }

  // The server turns remote https addresses in served text into local proxy addresses; an
  // outside service handed one of those in a query parameter could not reach it, so it gets the
  // remote address back.
  function restoreOutbound(value) {
    if (typeof value !== "string" || value === "" || value.indexOf("_proxy") < 0) return value;
    var url = resolve(value);
    if (!url || url.origin === location.origin) return value;
    var changed = false;
    var params = new URLSearchParams(url.search);
    var restored = new URLSearchParams();
    params.forEach(function (v, key) {
      if (v.indexOf(QV_LOCAL_PROXY_PREFIX) === 0) {
        var rest = v.slice(QV_LOCAL_PROXY_PREFIX.length);
        var slash = rest.indexOf("/");
        var host = slash < 0 ? rest : rest.slice(0, slash);
        var tail = slash < 0 ? "" : rest.slice(slash);
        if (host !== "") {
          v = "https://" + host + tail;
          changed = true;
        }
      }
      restored.append(key, v);
    });
    if (!changed) return value;
    url.search = restored.toString();
    return url.href;
  }

  // fetch and XMLHttpRequest.open with their address passed through rewrite; anything that goes
  // wrong leaves the address as the page gave it.
  function wrapFetch(rewrite) {
    if (typeof window.fetch !== "function") return;
    var previous = window.fetch;
    window.fetch = function fetch(input) {
      var args = slice.call(arguments);
      try {
        if (typeof input === "string") {
          args[0] = rewrite(input);
        } else if (typeof Request !== "undefined" && input instanceof Request) {
          var address = rewrite(input.url);
          if (address !== input.url) args[0] = new Request(address, input);
        }
      } catch (_) {}
      return previous.apply(window, args);
    };
  }

  function wrapOpen(rewrite) {
    var previous = XMLHttpRequest.prototype.open;
    XMLHttpRequest.prototype.open = function open(method, address) {
      var args = slice.call(arguments);
      try {
        if (args.length > 1) args[1] = rewrite(args[1]);
      } catch (_) {}
      return previous.apply(this, args);
    };
  }

  try {
    wrapFetch(restoreOutbound);
    wrapOpen(restoreOutbound);
  } catch (e) {
    warn("qv outbound-unwrap hook failed", e);
  }

  if (QV_PROXY_HOST === null) return;

  // A proxied page's root-relative paths belong to its upstream host.
  function rewritePath(path) {
    if (typeof path !== "string" || path.length < 2 || path.charAt(0) !== "/" || path.charAt(1) === "/") return path;
    if (path.indexOf("/_proxy/") === 0 || path.indexOf("/_ipc/") === 0) return path;
    return "/_proxy/" + QV_PROXY_HOST + path;
  }

  function qvRewriteMaybeAbsoluteUrl(value) {
    if (typeof value !== "string" || value === "") return value;
    if (value.charAt(0) === "/") return rewritePath(value);
    if (remoteWebAddress(value)) return proxyThroughBridge(value);
    return value;
  }

  function rewriteQuietly(_element, value) {
    try {
      return qvRewriteMaybeAbsoluteUrl(value);
    } catch (_) {
      return value;
    }
  }

  try {
    wrapFetch(qvRewriteMaybeAbsoluteUrl);
  } catch (e) {
    warn("qv fetch hook failed", e);
  }

  try {
    wrapOpen(qvRewriteMaybeAbsoluteUrl);
  } catch (e) {
    warn("qv XHR hook failed", e);
  }

  var addressProperties = [
    ["HTMLImageElement", "src"],
    ["HTMLImageElement", "srcset"],
    ["HTMLScriptElement", "src"],
    ["HTMLLinkElement", "href"],
    ["HTMLSourceElement", "src"],
    ["HTMLSourceElement", "srcset"],
    ["HTMLVideoElement", "poster"],
  ];
  addressProperties.forEach(function (entry) {
    var type = window[entry[0]];
    if (typeof type === "undefined") return;
    try {
      hookSetter(type.prototype, entry[1], rewriteQuietly);
    } catch (e) {
      warn("qv hook failed for " + entry[1], entry[0], e);
    }
  });

  var ADDRESS_ATTRIBUTE = /^(src|href|srcset|poster|action|formaction|cite|background|data-src|data-href|data-file|data-url)$/i;
  try {
    var urlSetAttribute = Element.prototype.setAttribute;
    Element.prototype.setAttribute = function setAttribute(name, value) {
      var args = slice.call(arguments);
      try {
        if (args.length > 1 && typeof value === "string" && ADDRESS_ATTRIBUTE.test(String(name))) {
          args[1] = qvRewriteMaybeAbsoluteUrl(value);
        }
      } catch (_) {}
      return urlSetAttribute.apply(this, args);
    };
  } catch (e) {
    warn("qv setAttribute (url) hook failed", e);
  }
})();
