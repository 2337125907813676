// Gives every <object classid> element of the document its control: the
// methods a page calls, attachEvent/detachEvent, and the DOM event
// "MessageReady". `create` is native and is reached only through this
// closure.
(function (create) {
  'use strict';
  // Taken before any page script runs, so that a page cannot stand in for them.
  const defineProperty = Object.defineProperty;
  const Observer = MutationObserver;
  const adopted = new WeakSet();
  const hidden = Symbol('control');
  function adopt(element) {
    if (adopted.has(element)) return;
    adopted.add(element);
    const face = create(String(element.getAttribute('classid') || ''));
    if (!face) return;
    const handlers = [];
    const define = (name, value) =>
        defineProperty(element, name, {value: value, configurable: true});
    define('SendMessage', (text) => face.send(String(text)));
    define('GetMessage', () => face.get());
    define('MessageAvailable', () => face.available());
    define('attachEvent', (name, handler) => {
      if (String(name).replace(/^on/i, '').toLowerCase() !== 'messageready' ||
          typeof handler !== 'function')
        return false;
      handlers.push(handler);
      return true;
    });
    define('detachEvent', (name, handler) => {
      const at = handlers.indexOf(handler);
      if (at >= 0) handlers.splice(at, 1);
    });
    const fire = () => {
      for (const handler of handlers.slice()) {
        try {
          handler.call(element);
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
      element.dispatchEvent(new Event('MessageReady'));
    };
    // The element holds its listener; the native side only a weak reference.
    define(hidden, fire);
    face.listen(fire);
  }
  function scan(node) {
    if (node.nodeType !== 1) return;
    if (node.localName === 'object' && node.hasAttribute('classid')) adopt(node);
    for (const element of node.querySelectorAll('object[classid]')) adopt(element);
  }
  new Observer((records) => {
    for (const record of records)
      for (const node of record.addedNodes) scan(node);
  }).observe(document, {childList: true, subtree: true});
  document.addEventListener('DOMContentLoaded', () => scan(document.documentElement));
})
