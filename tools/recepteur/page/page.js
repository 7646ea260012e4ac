// The history page: one card per board (its latest value as eight lamps),
// then for the chosen board a chart of VALDEC, a timeline of the inputs and
// the last reports over a period. It asks the receiver for new reports
// every two seconds and redraws what changed, without a reload.
'use strict';

const ROUGE = '#FF0000';
const ARGENT = '#C0C0C0';
const COURBE = '#1F5FBF';
const PLAGES = { heure: 3600e3, jour: 86400e3, semaine: 7 * 86400e3 };

const etat = {
  cartes: [],
  dernier: -1,
  login: null,
  plage: 'heure',
  du: 0,
  au: 0,
  vuDernier: null,
};
let graphe = null;
let serie = null;

const $ = (id) => document.getElementById(id);

function element(nom, attributs = {}, ...enfants) {
  const e = document.createElement(nom);
  for (const [cle, valeur] of Object.entries(attributs)) {
    if (cle === 'classe') e.className = valeur;
    else e.setAttribute(cle, valeur);
  }
  for (const enfant of enfants) e.append(enfant);
  return e;
}

const deuxChiffres = (n) => String(n).padStart(2, '0');
function heure(ms, secondes = true) {
  const d = new Date(ms);
  return `${deuxChiffres(d.getHours())}:${deuxChiffres(d.getMinutes())}` +
    (secondes ? `:${deuxChiffres(d.getSeconds())}` : '');
}
function jour(ms) {
  const d = new Date(ms);
  return `${deuxChiffres(d.getDate())}/${deuxChiffres(d.getMonth() + 1)}/${d.getFullYear()}`;
}
const dateHeure = (ms) => `${jour(ms)} ${heure(ms)}`;
function pourChamp(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${deuxChiffres(d.getMonth() + 1)}-${deuxChiffres(d.getDate())}T` +
    `${heure(ms)}`;
}
const hex = (v) => v.toString(16).toUpperCase().padStart(2, '0');
const bin = (v) => v.toString(2).padStart(8, '0');

async function lire(adresse) {
  const reponse = await fetch(adresse, { cache: 'no-store' });
  if (!reponse.ok) throw new Error(`${reponse.status} ${await reponse.text()}`);
  return reponse.json();
}

function plage() {
  if (etat.plage === 'choisie') return { debut: etat.du, fin: etat.au };
  const fin = Date.now() + 60e3;
  return { debut: fin - 60e3 - PLAGES[etat.plage], fin };
}

function query(extra = {}) {
  const { debut, fin } = plage();
  const p = new URLSearchParams({ login: etat.login, debut: Math.floor(debut), fin: Math.ceil(fin), ...extra });
  return p.toString();
}

function lampes(valdec) {
  const rangee = element('div', { classe: 'lampes' });
  for (let bit = 7; bit >= 0; --bit) {
    const on = valdec !== null && (valdec >> bit) & 1;
    rangee.append(element('span', { classe: 'lampe' }, `D${bit}`,
      element('b', { classe: on ? 'on' : 'off' }, on ? 'ON' : 'OFF')));
  }
  return rangee;
}

function dessinerCartes() {
  const zone = $('cartes');
  zone.replaceChildren();
  $('vide').hidden = etat.cartes.length > 0;
  $('adresse-envoi').textContent = `${location.origin}/tessivo.php`;
  for (const carte of etat.cartes) {
    const v = carte.valdec;
    const bouton = element('button', {
      type: 'button', classe: `carte${carte.login === etat.login ? ' choisie' : ''}`,
      'data-login': carte.login,
    },
    element('h2', {}, carte.login),
    lampes(v),
    element('p', { classe: 'valeurs' },
      element('span', { classe: 'dec' }, `Déc ${v === null ? '—' : v}`),
      element('span', { classe: 'hex' }, `Hex ${v === null ? '—' : hex(v)}`),
      element('span', { classe: 'bin' }, `Bin ${v === null ? '—' : bin(v)}`)),
    element('p', { classe: 'quand' },
      `Dernier rapport : ${carte.date} (n° ${carte.numero}), reçu à ${heure(carte.recu)}`));
    bouton.addEventListener('click', () => choisir(carte.login));
    zone.append(bouton);
  }
}

function choisir(login) {
  etat.login = login;
  history.replaceState(null, '', `#${encodeURIComponent(login)}`);
  dessinerCartes();
  $('detail').hidden = false;
  $('titre').textContent = login;
  chargerDetail();
}

function grapheVide() {
  const graduation = (valeur) => {
    if (!serie) return '';
    const largeur = serie.fin - serie.debut;
    return largeur > 2 * 86400e3 ? `${jour(valeur).slice(0, 5)} ${heure(valeur, false)}` : heure(valeur, false);
  };
  return new Chart($('courbe'), {
    type: 'line',
    data: {
      datasets: [
        { label: 'maximum', data: [], borderColor: COURBE, borderWidth: 2, pointRadius: 0,
          stepped: false, fill: false },
        { label: 'minimum', data: [], borderColor: COURBE, borderWidth: 2, pointRadius: 0,
          backgroundColor: 'rgba(31, 95, 191, 0.18)', fill: '-1' },
      ],
    },
    options: {
      animation: false,
      parsing: false,
      normalized: true,
      maintainAspectRatio: false,
      interaction: { mode: 'nearest', axis: 'x', intersect: false },
      plugins: {
        legend: { display: false },
        tooltip: {
          callbacks: {
            title: (items) => items.length ? dateHeure(items[0].parsed.x) : '',
            label: (item) => `${item.dataset.label} : ${item.parsed.y}`,
          },
        },
      },
      scales: {
        x: { type: 'linear', ticks: { callback: graduation, maxRotation: 0, autoSkipPadding: 24 } },
        y: {
          min: 0, max: 255,
          afterBuildTicks: (axe) => { axe.ticks = [0, 32, 64, 96, 128, 160, 192, 224, 255].map((value) => ({ value })); },
        },
      },
    },
  });
}

// Three times the median gap between buckets (or three buckets): beyond it,
// the board was silent and nothing is drawn across.
function ecartMaximal() {
  const ecarts = [];
  for (let i = 1; i < serie.t.length; ++i) ecarts.push(serie.t[i] - serie.t[i - 1]);
  ecarts.sort((a, b) => a - b);
  return 3 * Math.max(serie.largeur, ecarts.length ? ecarts[Math.floor(ecarts.length / 2)] : 0);
}

function dessinerSerie() {
  if (!graphe) graphe = grapheVide();
  const max = [], min = [];
  // A gap well beyond the usual one between reports breaks the line.
  const trou = ecartMaximal();
  for (let i = 0; i < serie.t.length; ++i) {
    if (i > 0 && serie.t[i] - serie.t[i - 1] > trou) {
      max.push({ x: serie.t[i] - serie.largeur, y: null });
      min.push({ x: serie.t[i] - serie.largeur, y: null });
    }
    const x = serie.t[i] + serie.largeur / 2;
    max.push({ x, y: serie.max[i] });
    min.push({ x, y: serie.min[i] });
  }
  graphe.data.datasets[0].data = max;
  graphe.data.datasets[1].data = min;
  graphe.options.scales.x.min = serie.debut;
  graphe.options.scales.x.max = serie.fin;
  graphe.update('none');
  const zone = graphe.chartArea;
  const boite = $('courbe').getBoundingClientRect();
  // Where the plot area sits in the page, for whoever checks a screenshot.
  $('courbe').dataset.zone = [zone.left + boite.left + scrollX, zone.top + boite.top + scrollY,
    zone.right + boite.left + scrollX, zone.bottom + boite.top + scrollY].map(Math.round).join(',');
  $('courbe').dataset.points = String(serie.t.length);
  $('resume').textContent = `: ${serie.rapports} rapport(s) du ${dateHeure(serie.debut)} au ` +
    `${dateHeure(serie.fin)}, ${serie.t.length} intervalle(s) de ${Math.round(serie.largeur / 1000)} s`;
  dessinerChronologie();
}

function dessinerChronologie() {
  const toile = $('chronologie');
  const ratio = window.devicePixelRatio || 1;
  const largeur = toile.clientWidth;
  const hauteur = 176;
  toile.width = Math.round(largeur * ratio);
  toile.height = Math.round(hauteur * ratio);
  const g = toile.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, largeur, hauteur);
  // The same horizontal scale as the chart above.
  const gauche = graphe ? graphe.chartArea.left : 40;
  const droite = graphe ? graphe.chartArea.right : largeur - 10;
  const x = (t) => gauche + (t - serie.debut) / (serie.fin - serie.debut) * (droite - gauche);
  const rangee = 20;
  const trou = ecartMaximal();
  g.font = '12px "Liberation Sans", Arial, sans-serif';
  g.textBaseline = 'middle';
  for (let bit = 7; bit >= 0; --bit) {
    const y = 4 + (7 - bit) * (rangee + 1);
    g.fillStyle = '#5C6473';
    g.fillText(`D${bit}`, Math.max(0, gauche - 26), y + rangee / 2);
    g.fillStyle = ARGENT;
    g.fillRect(gauche, y, droite - gauche, rangee);
    g.fillStyle = ROUGE;
    // An input stays as reported until the next report, unless the board
    // fell silent.
    for (let i = 0; i < serie.t.length; ++i) {
      if ((serie.on[i] >> bit) & 1) {
        const debut = x(serie.t[i]);
        const suivant = i + 1 < serie.t.length && serie.t[i + 1] - serie.t[i] <= trou
          ? serie.t[i + 1] : serie.t[i] + serie.largeur;
        g.fillRect(debut, y, Math.max(1, x(suivant) - debut), rangee);
      }
    }
  }
}

function dessinerRapports(rapports) {
  const corps = $('rapports').tBodies[0];
  corps.replaceChildren();
  for (const r of rapports) {
    const v = r.valdec;
    corps.append(element('tr', {},
      element('td', {}, String(r.numero)),
      element('td', { classe: 'dec' }, v === null ? '—' : String(v)),
      element('td', {}, v === null ? '—' : hex(v)),
      element('td', { classe: 'bits' }, v === null ? '—' : bin(v)),
      element('td', {}, r.date),
      element('td', {}, dateHeure(r.recu)),
      element('td', {}, r.adresse)));
  }
  if (!rapports.length) {
    corps.append(element('tr', {}, element('td', { colspan: '7' }, 'Aucun rapport sur cette période.')));
  }
}

async function chargerDetail() {
  if (!etat.login) return;
  const login = etat.login;
  $('export').href = `export.csv?${query()}`;
  const largeur = $('courbe').clientWidth || 1000;
  const [s, r] = await Promise.all([
    lire(`api/serie?${query({ points: Math.max(100, Math.min(2000, Math.round(largeur))) })}`),
    lire(`api/rapports?${query({ n: 20 })}`),
  ]);
  if (login !== etat.login) return;
  serie = s;
  dessinerSerie();
  dessinerRapports(r.rapports);
  document.body.dataset.pret = '1';
}

async function suivre() {
  try {
    const e = await lire('api/etat');
    $('etat').textContent = `${e.cartes.length} carte(s) · mis à jour à ${heure(Date.now())}`;
    if (e.dernier !== etat.dernier) {
      etat.dernier = e.dernier;
      etat.cartes = e.cartes;
      if (!etat.login && etat.cartes.length) {
        // The board named in the address, if any; a malformed one (#%E0)
        // is ignored rather than left to stop the page.
        let voulu = '';
        try {
          voulu = decodeURIComponent(location.hash.slice(1));
        } catch {
          voulu = '';
        }
        choisir(etat.cartes.some((c) => c.login === voulu) ? voulu : etat.cartes[0].login);
      } else {
        dessinerCartes();
        // A period that ends now follows new reports; a chosen one stays put.
        if (etat.plage !== 'choisie') await chargerDetail();
      }
    }
    if (!etat.cartes.length) document.body.dataset.pret = '1';
  } catch (erreur) {
    $('etat').textContent = `Récepteur injoignable (${erreur.message}), nouvel essai dans 2 s`;
  }
}

function installer() {
  for (const bouton of document.querySelectorAll('[data-plage]')) {
    bouton.addEventListener('click', () => {
      etat.plage = bouton.dataset.plage;
      for (const b of document.querySelectorAll('.plages button')) b.classList.toggle('actif', b === bouton);
      const { debut, fin } = plage();
      $('du').value = pourChamp(debut);
      $('au').value = pourChamp(fin);
      chargerDetail();
    });
  }
  $('afficher').addEventListener('click', () => {
    const du = Date.parse($('du').value);
    const au = Date.parse($('au').value);
    if (!(du < au)) {
      $('etat').textContent = 'Période invalide : « du » doit précéder « au ».';
      return;
    }
    etat.plage = 'choisie';
    etat.du = du;
    etat.au = au;
    for (const b of document.querySelectorAll('.plages button')) b.classList.toggle('actif', b.id === 'afficher');
    chargerDetail();
  });
  const { debut, fin } = plage();
  $('du').value = pourChamp(debut);
  $('au').value = pourChamp(fin);
  window.addEventListener('resize', () => { if (serie) dessinerSerie(); });
  suivre();
  setInterval(suivre, 2000);
}

installer();
