// Gives every <object classid> element of the document its control: the
// methods a page calls, attachEvent/detachEvent, and the DOM event
// "MessageReady". `create` is native and is reached only through this
// closure.
(function (create) {
  'use strict';
  // Taken before any page script runs, so that a page cannot stand in for them.
  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const descriptor = Object.getOwnPropertyDescriptor;
  const Observer = MutationObserver;
  const EventType = Event;
  const schedule = setTimeout;
  const isConnected = descriptor(Node.prototype, 'isConnected').get;
  const ownerDocument = descriptor(Node.prototype, 'ownerDocument').get;
  const nodeType = descriptor(Node.prototype, 'nodeType').get;
  const localName = descriptor(Element.prototype, 'localName').get;
  const getAttribute = Element.prototype.getAttribute;
  const hasAttribute = Element.prototype.hasAttribute;
  const select = Element.prototype.querySelectorAll;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const objectPrototype = HTMLObjectElement.prototype;
  const home = document;
  // Elements that have a control, and those that got none while in the
  // document (another class, a refused page, the page's bound).
  const live = new Map();
  const refused = new WeakSet();
  const names = ['SendMessage', 'GetMessage', 'MessageAvailable', 'attachEvent', 'detachEvent'];

  function inHome(element) {
    return apply(isConnected, element, []) && apply(ownerDocument, element, []) === home;
  }

  // Controls whose element has left the document go, so that only the
  // elements in it count against the page's bound.
  function sweep() {
    const gone = [];
    live.forEach((entry, element) => { if (!inHome(element)) gone.push([element, entry]); });
    for (const [element, entry] of gone) {
      live.delete(element);
      entry.face.release();
    }
  }

  function adopt(element) {
    const known = live.get(element);
    if (known || refused.has(element) || !inHome(element)) return known;
    sweep();
    const face = create(String(apply(getAttribute, element, ['classid']) || ''));
    if (face === undefined) return undefined;  // not the control's class
    if (!face) {
      refused.add(element);
      return undefined;
    }
    const handlers = [];
    const fire = () => {
      for (const handler of handlers.slice()) {
        try {
          apply(handler, element, []);
        } catch (error) {
          schedule(() => { throw error; });
        }
      }
      apply(dispatch, element, [new EventType('MessageReady')]);
    };
    const methods = {
      // null and a missing argument are the empty message.
      SendMessage: (text) => face.send(text === undefined || text === null ? '' : String(text)),
      GetMessage: () => face.get(),
      MessageAvailable: () => face.available(),
      attachEvent: (name, handler) => {
        if (String(name).replace(/^on/i, '').toLowerCase() !== 'messageready' ||
            typeof handler !== 'function')
          return false;
        handlers.push(handler);
        return true;
      },
      detachEvent: (name, handler) => {
        const at = handlers.indexOf(handler);
        if (at >= 0) handlers.splice(at, 1);
      },
    };
    // This script holds the listener; the native side only a weak reference.
    const entry = {face: face, methods: methods, fire: fire};
    live.set(element, entry);
    face.listen(fire);
    return entry;
  }

  // The methods are there as soon as the element is in the document: the
  // first use creates the control, before the page's next statement.
  for (const name of names) {
    defineProperty(objectPrototype, name, {
      configurable: true,
      get() {
        let entry;
        try {
          entry = adopt(this);
        } catch (error) {
          return undefined;
        }
        return entry ? entry.methods[name] : undefined;
      },
    });
  }

  function scan(node) {
    if (apply(nodeType, node, []) !== 1) return;
    if (apply(localName, node, []) === 'object' && apply(hasAttribute, node, ['classid']))
      adopt(node);
    for (const element of apply(select, node, ['object[classid]'])) adopt(element);
  }
  // One that leaves the document may come back: it then gets a new control.
  function forget(node) {
    if (apply(nodeType, node, []) !== 1 || inHome(node)) return;
    refused.delete(node);
    for (const element of apply(select, node, ['object'])) refused.delete(element);
  }
  new Observer((records) => {
    let removed = false;
    for (const record of records) {
      for (const node of record.removedNodes) {
        removed = true;
        forget(node);
      }
    }
    if (removed) sweep();
    for (const record of records)
      for (const node of record.addedNodes) scan(node);
  }).observe(home, {childList: true, subtree: true});
  home.addEventListener('DOMContentLoaded', () => scan(home.documentElement));
})
