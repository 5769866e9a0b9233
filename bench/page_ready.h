#pragma once
// The moment both programs of the start-up benchmark call "ready": the page's own script
// has run, seen as the page leaving its start-up lock (or showing the start-up
// agreement, which the page shows while it stays locked). A script added at document
// start watches for it and calls window.__benchReady() once; each program defines that
// function in front of this text with its own way of telling the program.
//
// Scripts a program adds to its pages this way run outside the page's content security
// policy, so the page files and their policy stay exactly as the client serves them.

namespace ambrel::bench {

inline constexpr const char* kPageReadyObserver = R"JS(
(function () {
  'use strict';
  var told = false;
  function unlocked() {
    var body = document.body;
    if (!body) return false;
    return !body.classList.contains('startup-locked') || document.querySelector('.startup-agreement') !== null;
  }
  var observer = new MutationObserver(function () {
    if (told || !unlocked()) return;
    told = true;
    observer.disconnect();
    window.__benchReady();
  });
  observer.observe(document, {subtree: true, childList: true, attributes: true, attributeFilter: ['class']});
})();
)JS";

}  // namespace ambrel::bench
