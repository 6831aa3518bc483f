// Every page route of the site is answered with this same index.html: the page shows which one
// the browser asked for.
document.getElementById("route").textContent = "route " + window.location.pathname;
document.body.dataset.app = "ready";
