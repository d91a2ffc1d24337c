// Opens the page once the extension is installed: the page runs the whole session.
chrome.runtime.onInstalled.addListener(() => {
  chrome.tabs.create({url: chrome.runtime.getURL("page.html")});
});
