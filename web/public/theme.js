// Applies the theme saved in this browser before the first paint. A file of
// its own, not inline code: the content security policy allows no inline
// script.
(function () {
  var theme = null;
  try {
    theme = window.localStorage.getItem("kyv-theme");
  } catch (e) {
    theme = null;
  }
  if (theme !== "light" && theme !== "dark") {
    theme = window.matchMedia && window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
  }
  document.documentElement.dataset.theme = theme;
})();
