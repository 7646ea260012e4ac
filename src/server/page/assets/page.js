// The history page: one card per board (its latest value as eight lamps),
// then for the chosen board a chart of VALDEC, a timeline of the inputs and
// the last reports over a period. It asks the receiver for new reports
// every two seconds and redraws what changed, without a reload.
//
// Every time is shown in the receiver's zone, where it reads the reports'
// DATE, whatever the browser's: the receiver says which zone and its
// offsets, and the page formats with them (24-hour French form, with the
// date when the day is not today).
'use strict';

const ROUGE = '#FF0000';
const ARGENT = '#C0C0C0';
const COURBE = '#1F5FBF';
const PLAGES = { heure: 3600e3, jour: 86400e3, semaine: 7 * 86400e3 };
// A period that ends now is read again this often even without a new report,
// so that it keeps moving.
const SUIVI_MS = 5000;
const JOUR_MS = 86400e3;

// Cards per page: a fleet of thousands is paged by the receiver, the page
// draws one page.
const CARTES_PAR_PAGE = 60;
// Alerts shown at first, and how many more each "Plus anciens" asks for.
const ALERTES_PAR_PAGE = 50;
const ALERTES_MAX = 1000;

const etat = {
  cartes: [],
  // The cards' search, state filter and page, and the counts the receiver
  // gave for them.
  recherche: '',
  filtre: '',
  page: 0,
  pages: 1,
  compte: null,
  // The alerts' filters and how many are shown.
  alertes: { login: '', genre: '', etat: '', vue: 'notifiees', n: ALERTES_PAR_PAGE, choisie: false },
  dernier: -1,
  login: null,
  plage: 'heure',
  du: 0,
  au: 0,
  vuDernier: null,
  charge: 0,
  murs: null,
  // Bumped whenever the board or the period is chosen: an answer asked for
  // an earlier choice, late on a slow network, is dropped, never drawn over
  // the new one's (nor taken as its own).
  choix: 0,
};
let graphe = null;
let serie = null;
// The receiver's zone: {nom, decalages: [[ms, seconds], ...]}, around now
// from api/etat, over the period from api/serie.
let zone = null;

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

// The offset (s) in force at ms in a list of [from, offset], or undefined
// when the list does not reach back to it.
function dansListe(liste, ms) {
  if (!liste || !liste.length || ms < liste[0][0]) return undefined;
  let bas = 0;
  let haut = liste.length - 1;
  while (bas < haut) {
    const milieu = Math.ceil((bas + haut) / 2);
    if (liste[milieu][0] <= ms) bas = milieu;
    else haut = milieu - 1;
  }
  return liste[bas][1];
}

// The receiver's offset at ms: from the period's list when it covers ms
// (it reaches two days beyond the period), else from the one around now,
// else its first offset.
function decalage(ms) {
  if (serie && serie.zone && ms < serie.fin + 2 * JOUR_MS) {
    const d = dansListe(serie.zone.decalages, ms);
    if (d !== undefined) return d;
  }
  if (!zone) return 0;
  const d = dansListe(zone.decalages, ms);
  return d !== undefined ? d : zone.decalages[0][1];
}

// The fields of ms as the receiver's clock shows them.
function champs(ms, dec = decalage(ms)) {
  const d = new Date(ms + dec * 1000);
  return {
    annee: d.getUTCFullYear(), mois: d.getUTCMonth() + 1, jour: d.getUTCDate(),
    h: d.getUTCHours(), mn: d.getUTCMinutes(), s: d.getUTCSeconds(),
  };
}
function heure(ms, secondes = true, dec = undefined) {
  const c = champs(ms, dec);
  return `${deuxChiffres(c.h)}:${deuxChiffres(c.mn)}` + (secondes ? `:${deuxChiffres(c.s)}` : '');
}
function jour(ms, dec = undefined) {
  const c = champs(ms, dec);
  return `${deuxChiffres(c.jour)}/${deuxChiffres(c.mois)}/${String(c.annee).padStart(4, '0')}`;
}
const dateHeure = (ms, dec = undefined) => `${jour(ms, dec)} ${heure(ms, true, dec)}`;
// The time alone today, with its date on another day.
const quand = (ms, dec = undefined) =>
  (jour(ms, dec) === jour(Date.now()) ? heure(ms, true, dec) : dateHeure(ms, dec));
const pourChamp = (ms) => dateHeure(ms);

function nomZone() {
  if (!zone) return '';
  const dec = decalage(Date.now());
  const signe = dec < 0 ? '−' : '+';
  const abs = Math.abs(dec);
  return `heures du récepteur : ${zone.nom} (UTC${signe}${deuxChiffres(Math.floor(abs / 3600))}:` +
    `${deuxChiffres(Math.floor(abs % 3600 / 60))})`;
}

// A wall time of the receiver's zone (its fields read as UTC, in ms) as an
// instant, by the receiver's own rule for DATE: a time the clock skipped is
// read with the offset from before the change, one it showed twice is its
// first occurrence.
function instantDe(mur) {
  const avant = decalage(mur - JOUR_MS) * 1000;
  const apres = decalage(mur + JOUR_MS) * 1000;
  const avantTient = decalage(mur - avant) * 1000 === avant;
  const apresTient = decalage(mur - apres) * 1000 === apres;
  if (avantTient && apresTient) return Math.min(mur - avant, mur - apres);
  if (apresTient) return mur - apres;
  return mur - avant;
}

// "JJ/MM/AAAA HH:MM[:SS]" as typed: {mur} or {erreur} in French.
function lireChamp(texte, nom) {
  const m = /^\s*(\d{1,2})\/(\d{1,2})\/(\d+)\s+(\d{1,2}):(\d{2})(?::(\d{2}))?\s*$/.exec(texte);
  if (!m) return { erreur: `« ${nom} » n'est pas une date de la forme JJ/MM/AAAA HH:MM:SS` };
  const [j, mo, a, h, mn, sec] = m.slice(1).map((x) => Number(x || 0));
  if (a < 1 || a > 9999) return { erreur: `l'année de « ${nom} » doit être entre 1 et 9999` };
  const d = new Date(0);
  d.setUTCFullYear(a, mo - 1, j);
  d.setUTCHours(h, mn, sec, 0);
  if (d.getUTCFullYear() !== a || d.getUTCMonth() !== mo - 1 || d.getUTCDate() !== j ||
      h > 23 || mn > 59 || sec > 59) {
    return { erreur: `« ${nom} » n'est pas une date qui existe` };
  }
  return { mur: d.getTime() };
}
const hex = (v) => v.toString(16).toUpperCase().padStart(2, '0');
const bin = (v) => v.toString(2).padStart(8, '0');

async function lire(adresse) {
  const reponse = await fetch(adresse, { cache: 'no-store' });
  if (!reponse.ok) {
    const erreur = new Error(`${reponse.status} ${await reponse.text()}`);
    erreur.statut = reponse.status;
    throw erreur;
  }
  return reponse.json();
}

// The receiver answers 503 when its base fails: it is there, its base is not.
function signalerPanne(erreur) {
  $('etat').textContent = erreur.statut === 503
    ? `Base de données du récepteur indisponible (${erreur.message}), nouvel essai dans 2 s`
    : `Récepteur injoignable (${erreur.message}), nouvel essai dans 2 s`;
}

function plage() {
  if (etat.plage === 'choisie') return { debut: etat.du, fin: etat.au };
  // A period that ends now, not a minute ahead: nothing is drawn where
  // there is no time yet.
  const fin = Date.now();
  return { debut: fin - PLAGES[etat.plage], fin };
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

// "14:03" today, "12/12/2026 14:03" another day.
const depuis = (ms) => (jour(ms) === jour(Date.now()) ? heure(ms, false) : `${jour(ms)} ${heure(ms, false)}`);

// Beyond this, a board's dates are far from the receiver's clock: its
// sender's clock or zone is off (or its queue is catching up), and its
// reports' times say so rather than its silence.
const ECART_NOTABLE_MS = 5 * 60e3;

// "1 h", "1 h 30", "45 min": a gap between a report's date and its arrival.
function duree(ms) {
  const minutes = Math.round(Math.abs(ms) / 60e3);
  const h = Math.floor(minutes / 60);
  const mn = minutes % 60;
  if (!h) return `${mn} min`;
  return mn ? `${h} h ${deuxChiffres(mn)}` : `${h} h`;
}

// "rapports datés 1 h avant leur réception", or '' when the dates are
// close to the receiver's clock.
function datesDecalees(ecart) {
  if (!(Math.abs(ecart) >= ECART_NOTABLE_MS)) return '';
  return `rapports datés ${duree(ecart)} ${ecart > 0 ? 'avant' : 'après'} leur réception`;
}

function dessinerCartes() {
  const zone = $('cartes');
  zone.replaceChildren();
  const aucune = !etat.compte || etat.compte.toutes === 0;
  $('vide').hidden = !(aucune && !etat.recherche);
  $('adresse-envoi').textContent = `${location.origin}/tessivo.php`;
  dessinerOutilsCartes();
  // Silent boards first (the receiver sorts them): they are the ones
  // someone must look at.
  for (const carte of etat.cartes) {
    const v = carte.valdec;
    const muette = carte.muette !== null;
    const bouton = element('button', {
      type: 'button',
      classe: `carte${muette ? ' muette' : ''}${carte.login === etat.login ? ' choisie' : ''}`,
      'data-login': carte.login,
    },
    element('h2', {}, carte.login,
      ...(muette ? [' ', element('span', { classe: 'silence' }, `muette depuis ${depuis(carte.arrivee)}`)] : [])),
    lampes(v),
    element('p', { classe: 'valeurs' },
      element('span', { classe: 'dec' }, `Déc ${v === null ? '—' : v}`),
      element('span', { classe: 'hex' }, `Hex ${v === null ? '—' : hex(v)}`),
      element('span', { classe: 'bin' }, `Bin ${v === null ? '—' : bin(v)}`)),
    element('p', { classe: 'quand' },
      `Dernier rapport : ${quand(carte.instant, carte.decalage)} (n° ${carte.numero}), ` +
      `reçu à ${quand(carte.recu, carte.decalageRecu)}`),
    compteursCarte(carte),
    ...(datesDecalees(carte.ecart) ? [element('p', { classe: 'decale' }, datesDecalees(carte.ecart))] : []));
    bouton.addEventListener('click', () => choisir(carte.login));
    zone.append(bouton);
  }
  if (!etat.cartes.length && !aucune) {
    zone.append(element('p', { classe: 'discret' }, 'Aucune carte ne correspond.'));
  } else if (!etat.cartes.length && etat.recherche) {
    zone.append(element('p', { classe: 'discret' }, `Aucune carte dont le login contient « ${etat.recherche} ».`));
  }
}

// The search, the counts per state (each a filter) and the pages.
function dessinerOutilsCartes() {
  const c = etat.compte || { toutes: 0, muettes: 0, vivantes: 0, decalees: 0 };
  for (const [valeur, nombre] of [['', c.toutes], ['muette', c.muettes], ['vivante', c.vivantes],
    ['decalee', c.decalees]]) {
    const bouton = document.querySelector(`[data-filtre="${valeur}"]`);
    bouton.querySelector('b').textContent = String(nombre);
    bouton.classList.toggle('actif', etat.filtre === valeur);
    bouton.setAttribute('aria-pressed', String(etat.filtre === valeur));
  }
  $('pages-cartes').textContent = `page ${etat.page + 1} / ${etat.pages}`;
  $('page-precedente').disabled = etat.page <= 0;
  $('page-suivante').disabled = etat.page >= etat.pages - 1;
  $('outils-cartes').hidden = c.toutes === 0 && !etat.recherche;
}

const GENRES = {
  muette: 'muette',
  retour: 'répond de nouveau',
  changement: 'changement',
  refus: 'rapport refusé (mot de passe)',
};
const ETATS = {
  attente: 'en attente', livree: 'livrée', morte: 'abandonnée', annulee: 'annulée (entrée revenue)',
};

function texteNotification(n) {
  const canal = n.canal === 'webhook' ? 'webhook' : 'courriel';
  let texte = `${canal} ${n.cible} : ${ETATS[n.etat] || n.etat}`;
  if (n.etat === 'livree') texte += ` à ${quand(n.fin)}`;
  if (n.etat === 'attente' && n.essais > 0) texte += `, nouvel essai à ${quand(n.prochain)}`;
  if (n.etat === 'attente' && n.essais === 0 && n.prochain > Date.now()) texte += ` jusqu'à ${quand(n.prochain)}`;
  if (n.essais > 0 && n.etat !== 'livree') texte += ` (${n.essais} essai(s) : ${n.erreur})`;
  return texte;
}

// The server's own events (silences, returns, changes, refusals) of every
// board, each with where its notifications stand, and the dead letters.
function dessinerAlertes(a) {
  const liste = $('alertes');
  liste.replaceChildren();
  for (const e of a.evenements) {
    let quoi = GENRES[e.genre] || e.genre;
    if (e.genre === 'changement' && e.valeur !== null && e.avant !== null) {
      const changes = [];
      for (let bit = 7; bit >= 0; --bit) {
        if (((e.valeur ^ e.avant) >> bit) & 1) changes.push(`D${bit} ${(e.valeur >> bit) & 1 ? 'ON' : 'OFF'}`);
      }
      quoi = changes.join(', ');
    }
    const li = element('li', { classe: `alerte ${e.genre}` },
      element('b', {}, e.login), ` : ${quoi} le ${e.exact ? instantPrecis(e.instant) : instantSeconde(e.instant)}`);
    if (e.notifications.length) {
      const sous = element('ul', {});
      for (const n of e.notifications) sous.append(element('li', { classe: `notification ${n.etat}` }, texteNotification(n)));
      li.append(sous);
    }
    liste.append(li);
  }
  if (!a.evenements.length) {
    const filtre = etat.alertes.login || etat.alertes.genre || etat.alertes.etat;
    liste.append(element('li', { classe: 'discret' }, filtre
      ? 'Aucun événement pour ces filtres.'
      : etat.alertes.vue === 'notifiees' ? 'Aucun événement notifié pour l\'instant.' : 'Aucun événement pour l\'instant.'));
  }
  $('plus-alertes').hidden = a.evenements.length < etat.alertes.n || etat.alertes.n >= ALERTES_MAX;
  $('compte-alertes').textContent = !a.evenements.length ? ''
    : `${a.evenements.length} événement(s) affiché(s)${a.tous ? ' (rien de notifié pour l\'instant : tous les événements)' : ''}`;
  const mortes = $('mortes');
  mortes.replaceChildren();
  for (const n of a.mortes) {
    mortes.append(element('li', { classe: 'notification morte' },
      element('b', {}, n.login), ` : règle [${n.regle}] — ${n.canal} ${n.cible}, abandonnée le ${instantPrecis(n.fin)} ` +
      `après ${n.essais} essai(s) : ${n.erreur}`));
  }
  $('bloc-mortes').hidden = !a.mortes.length;
}

// The board and the period as the address says them:
// "#carte=atelier&plage=jour", or "&du=<ms>&au=<ms>" for a chosen period;
// a bare "#atelier" (older bookmarks) is a board.
function lireAdresse() {
  const brut = location.hash.slice(1);
  if (!brut) return {};
  if (!brut.includes('=')) {
    try {
      return { login: decodeURIComponent(brut) };
    } catch {
      return {};
    }
  }
  const p = new URLSearchParams(brut);
  const voulu = { login: p.get('carte') || '' };
  const du = Number(p.get('du'));
  const au = Number(p.get('au'));
  if (p.get('du') !== null && Number.isFinite(du) && Number.isFinite(au) && du < au) {
    voulu.du = du;
    voulu.au = au;
  } else if (PLAGES[p.get('plage')]) {
    voulu.plage = p.get('plage');
  }
  return voulu;
}

function adresse() {
  const p = new URLSearchParams();
  if (etat.login) p.set('carte', etat.login);
  if (etat.plage === 'choisie') {
    p.set('du', String(etat.du));
    p.set('au', String(etat.au));
  } else {
    p.set('plage', etat.plage);
  }
  return `#${p.toString()}`;
}

// A new board or period is a new address (back goes to the last one).
function noterAdresse() {
  const a = adresse();
  if (location.hash !== a) history.pushState(null, '', a);
}

function montrerPlage() {
  for (const b of document.querySelectorAll('#periode button')) {
    b.classList.toggle('actif', etat.plage === 'choisie' ? b.id === 'afficher' : b.dataset.plage === etat.plage);
  }
  const { debut, fin } = plage();
  $('du').value = pourChamp(debut);
  $('au').value = pourChamp(fin);
}

// The period the address names, if it names one.
function prendrePeriode(voulu) {
  if (voulu.du !== undefined) {
    etat.plage = 'choisie';
    etat.du = voulu.du;
    etat.au = voulu.au;
  } else if (voulu.plage) {
    etat.plage = voulu.plage;
  }
}

// The address changed (typed, a bookmark, back): the page follows it.
function suivreAdresse() {
  const voulu = lireAdresse();
  prendrePeriode(voulu);
  etat.choix += 1;
  montrerPlage();
  if (voulu.login) choisir(voulu.login, false);
  else if (etat.login) chargerDetail();
}

function choisir(login, noter = true) {
  etat.login = login;
  etat.choix += 1;
  if (noter) noterAdresse();
  dessinerCartes();
  $('detail').hidden = false;
  $('titre').textContent = login;
  chargerDetail();
}

// Steps between the axis's ticks, from a second to a month: round times.
const PAS = [1e3, 2e3, 5e3, 10e3, 15e3, 30e3, 60e3, 120e3, 300e3, 600e3, 900e3, 1800e3,
  3600e3, 7200e3, 10800e3, 21600e3, 43200e3, JOUR_MS, 2 * JOUR_MS, 7 * JOUR_MS, 14 * JOUR_MS,
  30 * JOUR_MS, 91 * JOUR_MS, 182 * JOUR_MS, 365 * JOUR_MS];

// Ticks on round times of the receiver's clock (whole minutes, quarter
// hours, midnights...), about one per 90 px; the day changes at its
// midnight, which is always a tick when the step divides a day.
let pasGraduations = 60e3;
function graduations(debut, fin, largeur) {
  // Centuries: Chart.js's own ticks, a day at a time would be too many.
  if (fin - debut > 4000 * JOUR_MS) return null;
  const voulu = Math.max(2, Math.floor(largeur / 90));
  const pas = PAS.find((p) => (fin - debut) / p <= voulu) || PAS[PAS.length - 1];
  const ticks = [];
  // Stepped in the receiver's wall time, so that a step of an hour stays
  // on the hour across an offset change.
  let mur = debut + decalage(debut) * 1000;
  mur = Math.ceil(mur / Math.min(pas, JOUR_MS)) * Math.min(pas, JOUR_MS);
  for (let i = 0; i < 5000; ++i) {
    const t = mur - decalage(mur - decalage(mur) * 1000) * 1000;
    if (t > fin) break;
    if (t >= debut && (pas < JOUR_MS || new Date(mur).getUTCHours() === 0) &&
        (pas <= JOUR_MS || Math.floor(mur / JOUR_MS) % Math.round(pas / JOUR_MS) === 0)) {
      ticks.push(t);
    }
    mur += Math.min(pas, JOUR_MS);
  }
  return { ticks, pas };
}

function grapheVide() {
  // The date where the day changes (and on the first tick of a period of
  // days); the time elsewhere, with its seconds for steps under a minute.
  const graduation = (valeur, index, ticks) => {
    if (!serie) return '';
    const pas = pasGraduations;
    const heureSeule = heure(valeur, pas < 60e3);
    const precedent = index > 0 ? ticks[index - 1].value : null;
    const nouveauJour = precedent === null ? serie.fin - serie.debut > JOUR_MS : jour(precedent) !== jour(valeur);
    if (!nouveauJour) return heureSeule;
    const date = jour(valeur).slice(0, 5);
    return heureSeule.startsWith('00:00') ? date : [date, heureSeule];
  };
  // A report with no neighbour (one in the period, or alone between two
  // silences) is a dot: a line needs two.
  const seul = (ctx) => {
    const d = ctx.dataset.data;
    const i = ctx.dataIndex;
    const vide = (k) => k < 0 || k >= d.length || d[k].y === null;
    return d[i] && d[i].y !== null && vide(i - 1) && vide(i + 1) ? 3 : 0;
  };
  return new Chart($('courbe'), {
    type: 'line',
    data: {
      datasets: [
        { label: 'maximum', data: [], borderColor: COURBE, borderWidth: 2, pointRadius: seul,
          pointBackgroundColor: COURBE, stepped: false, fill: false },
        { label: 'minimum', data: [], borderColor: COURBE, borderWidth: 2, pointRadius: seul,
          pointBackgroundColor: COURBE, backgroundColor: 'rgba(31, 95, 191, 0.18)', fill: '-1' },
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
        x: {
          type: 'linear',
          ticks: { callback: graduation, maxRotation: 0, autoSkip: false },
          afterBuildTicks: (axe) => {
            if (!serie) return;
            const g = graduations(serie.debut, serie.fin, axe.width || 800);
            if (!g) return;
            pasGraduations = g.pas;
            axe.ticks = g.ticks.map((value) => ({ value }));
          },
        },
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
  const aire = graphe.chartArea;
  const boite = $('courbe').getBoundingClientRect();
  // Where the plot area sits in the page, for whoever checks a screenshot.
  $('courbe').dataset.zone = [aire.left + boite.left + scrollX, aire.top + boite.top + scrollY,
    aire.right + boite.left + scrollX, aire.bottom + boite.top + scrollY].map(Math.round).join(',');
  $('courbe').dataset.points = String(serie.t.length);
  $('resume').textContent = `: ${serie.rapports} rapport(s) du ${dateHeure(serie.debut)} au ` +
    `${dateHeure(serie.fin)}, ${serie.t.length} intervalle(s) de ` +
    (serie.largeur < 1000 ? `${serie.largeur} ms` : `${Math.round(serie.largeur / 1000)} s`);
  dessinerChronologie();
}

// The exact states where the board sent change reports: per input, the
// spans it was ON, from each report to the next. A report stands for its
// period (UPDATE) at most when the next one is far: the board fell silent.
function segmentsExacts() {
  const etats = serie.etats;
  const fin = Math.min(serie.fin, Date.now());
  const segments = [];
  for (let i = 0; i < etats.length; ++i) {
    const [t, v, periode] = etats[i];
    if (v === null) continue;
    const tient = Math.max(1000, periode * 1000);
    let jusque = i + 1 < etats.length ? etats[i + 1][0] : fin;
    if (jusque - t > 3 * tient) jusque = t + tient;
    const debut = Math.max(t, serie.debut);
    jusque = Math.min(jusque, serie.fin);
    if (jusque <= debut) continue;
    for (let bit = 0; bit < 8; ++bit) {
      if ((v >> bit) & 1) segments.push([bit, debut, jusque]);
    }
  }
  return segments;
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
  const exacts = serie.etats && serie.etats.length ? segmentsExacts() : null;
  // Wide buckets: shaded by the share of time ON, so that a busy input does
  // not turn solid red over a week.
  const parts = !exacts && serie.part && serie.part.length === serie.t.length ? serie.part : null;
  $('legende-chronologie').textContent = exacts
    ? 'Entrées allumées (rouge : ON, aux instants exacts des changements)'
    : parts
      ? 'Entrées allumées (rouge d\'autant plus vif que l\'entrée a été ON longtemps dans l\'intervalle)'
      : 'Entrées allumées (rouge : ON au moins une fois dans l\'intervalle)';
  // For whoever checks the page: the spans drawn, in ms.
  toile.dataset.exact = exacts ? JSON.stringify(exacts) : '';
  for (let bit = 7; bit >= 0; --bit) {
    const y = 4 + (7 - bit) * (rangee + 1);
    g.fillStyle = '#5C6473';
    g.fillText(`D${bit}`, Math.max(0, gauche - 26), y + rangee / 2);
    g.fillStyle = ARGENT;
    g.fillRect(gauche, y, droite - gauche, rangee);
    g.fillStyle = ROUGE;
    if (exacts) {
      // An edge at its own time; a pulse narrower than a pixel still shows.
      for (const [b, debut, fin] of exacts) {
        if (b === bit) g.fillRect(x(debut), y, Math.max(1, x(fin) - x(debut)), rangee);
      }
      continue;
    }
    // An input stays as reported until the next report, unless the board
    // fell silent.
    for (let i = 0; i < serie.t.length; ++i) {
      if (parts) {
        const part = parts[i][bit];
        if (!(part > 0)) continue;
        // Faint but visible for a brief ON.
        g.fillStyle = `rgba(255, 0, 0, ${(0.12 + 0.88 * part).toFixed(3)})`;
      }
      if (parts || (serie.on[i] >> bit) & 1) {
        // The first bucket may start before the period (on a summary
        // cell's edge): drawn from the period's start.
        const debut = Math.max(gauche, x(serie.t[i]));
        const suivant = i + 1 < serie.t.length && serie.t[i + 1] - serie.t[i] <= trou
          ? serie.t[i + 1] : serie.t[i] + serie.largeur;
        g.fillRect(debut, y, Math.max(1, Math.min(droite, x(suivant)) - debut), rangee);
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
      element('td', { title: `DATE envoyée : ${r.date}` }, quand(r.instant, r.decalage)),
      element('td', {}, quand(r.recu, r.decalageRecu)),
      element('td', {}, r.adresse)));
  }
  if (!rapports.length) {
    corps.append(element('tr', {}, element('td', { colspan: '7' }, 'Aucun rapport sur cette période.')));
  }
}

// "12/12 à 14:03:07,120" in the receiver's zone.
function instantPrecis(ms) {
  const millis = String(((ms % 1000) + 1000) % 1000).padStart(3, '0');
  return `${jour(ms).slice(0, 5)} à ${heure(ms)},${millis}`;
}

// "12/12 à 14:03:07": a periodic report's time, whole seconds.
const instantSeconde = (ms) => `${jour(ms).slice(0, 5)} à ${heure(ms)}`;

// One line per input that changed: "D3 : OFF → ON le 12/12 à 14:03:07,120",
// with the count when the report stands for several changes.
function dessinerEvenements(evenements) {
  const liste = $('evenements');
  liste.replaceChildren();
  const etatEntree = (v, bit) => ((v >> bit) & 1 ? 'ON' : 'OFF');
  for (const e of evenements) {
    // A change report's own time to the ms; a periodic report's DATE.
    const quand = e.exact ? instantPrecis(e.instant) : instantSeconde(e.instant);
    const plusieurs = e.exact && e.changement > 1 ? ` (${e.changement} changements)` : '';
    const lignes = [];
    if (e.valdec !== null && e.avant !== null) {
      for (let bit = 7; bit >= 0; --bit) {
        if (((e.valdec ^ e.avant) >> bit) & 1) {
          lignes.push(`D${bit} : ${etatEntree(e.avant, bit)} → ${etatEntree(e.valdec, bit)} le ${quand}${plusieurs}`);
        }
      }
    }
    // Changes that came back to the value before, or no value to compare.
    if (!lignes.length) {
      lignes.push(`Valeur ${e.valdec === null ? '—' : e.valdec} le ${quand}${plusieurs}`);
    }
    for (const texte of lignes) liste.append(element('li', {}, texte));
  }
  if (!evenements.length) liste.append(element('li', { classe: 'discret' }, 'Aucun changement reçu sur cette période.'));
}

async function chargerDetail() {
  if (!etat.login) return;
  const login = etat.login;
  const choix = etat.choix;
  etat.charge = Date.now();
  $('export').href = `export.csv?${query()}`;
  const points = Math.max(100, Math.min(2000, Math.round($('courbe').clientWidth || 1000)));
  let s, r, ev;
  try {
    [s, r, ev] = await Promise.all([
      lire(`api/serie?${query({ points })}`),
      lire(`api/rapports?${query({ n: 20 })}`),
      lire(`api/evenements?${query({ n: 50 })}`),
    ]);
  } catch (erreur) {
    signalerPanne(erreur);
    return;
  }
  if (choix !== etat.choix) return;
  // A period read from the summaries (about ten days and more): the shares
  // of time ON come from the reports themselves, computed apart.
  if (s.t.length && s.largeur >= 60e3 && !s.part.length) {
    try {
      // The very period of the series, so that both cut the same intervals.
      const p = await lire(`api/parts?${new URLSearchParams({ login, debut: s.debut, fin: s.fin, points })}`);
      const parIntervalle = new Map(p.t.map((t, i) => [t, p.part[i]]));
      s.part = s.t.map((t) => parIntervalle.get(t) || [0, 0, 0, 0, 0, 0, 0, 0]);
    } catch (erreur) {
      signalerPanne(erreur);
      return;
    }
    if (choix !== etat.choix) return;
  }
  serie = s;
  // A chosen period far from now was read with the offsets around now; with
  // the period's own, its bounds may move (a summer period seen in winter).
  if (etat.plage === 'choisie' && etat.murs) {
    const du = instantDe(etat.murs.du);
    const au = instantDe(etat.murs.au);
    etat.murs = null;
    if (du !== etat.du || au !== etat.au) {
      etat.du = du;
      etat.au = au;
      etat.choix += 1;
      await chargerDetail();
      return;
    }
  }
  dessinerSerie();
  dessinerRapports(r.rapports);
  dessinerEvenements(ev.evenements);
  chargerCompteurs(login, s.debut, s.fin, () => choix !== etat.choix);
  marquerPret();
}

function requeteCartes() {
  const p = new URLSearchParams({ n: CARTES_PAR_PAGE, page: etat.page });
  if (etat.recherche) p.set('q', etat.recherche);
  if (etat.filtre) p.set('etat', etat.filtre);
  return `api/etat?${p}`;
}

function requeteAlertes(vue = etat.alertes.vue) {
  const a = etat.alertes;
  const p = new URLSearchParams({ n: a.n });
  if (a.login) p.set('login', a.login);
  if (a.genre) p.set('genre', a.genre);
  if (a.etat) p.set('etat', a.etat);
  if (vue === 'notifiees') p.set('notifiees', '1');
  return `api/alertes?${p}`;
}

async function lireAlertes() {
  let a = await lire(requeteAlertes());
  // Nothing notified yet (no rules, say) and the view left as it came:
  // every event, rather than an empty list.
  if (!a.evenements.length && !etat.alertes.choisie && etat.alertes.vue === 'notifiees') {
    a = await lire(requeteAlertes('tous'));
    a.tous = true;
  }
  return a;
}

async function suivre() {
  try {
    const demande = requeteCartes();
    const demandeAlertes = requeteAlertes();
    const [e, a] = await Promise.all([lire(demande), lireAlertes()]);
    // Asked before the search, a filter or the page changed: the answer to
    // the new one is on its way, this one is not drawn over it.
    if (demande !== requeteCartes() || demandeAlertes !== requeteAlertes()) return;
    zone = e.zone;
    $('zone').textContent = `· ${nomZone()}`;
    const c = e.compte;
    $('etat').textContent = `${c.toutes} carte(s)` +
      (c.muettes ? ` · ${c.muettes} muette(s)` : '') + ` · mis à jour à ${heure(Date.now())}`;
    document.body.dataset.muettes = String(c.muettes);
    dessinerAlertes(a);
    // A board that falls silent changes the cards without a new report.
    const signature = `${e.dernier}|${e.silences}|${e.page}|${e.pages}|${etat.recherche}|${etat.filtre}`;
    if (!etat.duChoisi) {
      // The fields, first filled before the zone was known, in its hours.
      etat.duChoisi = true;
      montrerPlage();
    }
    etat.page = e.page;
    etat.pages = e.pages;
    etat.compte = c;
    if (signature !== etat.dernier) {
      etat.dernier = signature;
      etat.cartes = e.cartes;
      if (!etat.login && etat.cartes.length) {
        // The board the address names, if any; else the first one shown.
        const voulu = lireAdresse().login;
        choisir(voulu || etat.cartes[0].login, false);
        history.replaceState(null, '', adresse());
      } else {
        dessinerCartes();
        // A period that ends now follows new reports; a chosen one stays put.
        if (etat.login && etat.plage !== 'choisie') await chargerDetail();
      }
    } else if (etat.login && etat.plage !== 'choisie' && Date.now() - etat.charge >= SUIVI_MS) {
      // No new report: the period still moves on with the time.
      await chargerDetail();
    }
    if (!etat.cartes.length) marquerPret();
  } catch (erreur) {
    signalerPanne(erreur);
  }
}

// The cards again at once, after the search, a filter or the page changed.
function relire() {
  etat.dernier = null;
  suivre();
}

// The page is drawn: said on the body (for whoever checks it) and, the
// first time, as a mark in the browser's timeline (its first load's time).
function marquerPret() {
  if (document.body.dataset.pret !== '1') performance.mark('tessivo-pret');
  document.body.dataset.pret = '1';
}

// Stays until the period is changed: the next poll does not wipe it.
function erreurPlage(texte) {
  $('erreur-plage').textContent = texte;
  $('erreur-plage').hidden = !texte;
}

function installer() {
  for (const bouton of document.querySelectorAll('[data-plage]')) {
    bouton.addEventListener('click', () => {
      etat.plage = bouton.dataset.plage;
      etat.choix += 1;
      erreurPlage('');
      montrerPlage();
      noterAdresse();
      chargerDetail();
    });
  }
  $('afficher').addEventListener('click', () => {
    const du = lireChamp($('du').value, 'du');
    const au = lireChamp($('au').value, 'au');
    const erreur = du.erreur || au.erreur;
    if (erreur) {
      erreurPlage(`Période invalide : ${erreur}.`);
      return;
    }
    if (!(instantDe(du.mur) < instantDe(au.mur))) {
      erreurPlage('Période invalide : « du » doit précéder « au ».');
      return;
    }
    erreurPlage('');
    etat.plage = 'choisie';
    etat.choix += 1;
    etat.du = instantDe(du.mur);
    etat.au = instantDe(au.mur);
    etat.murs = { du: du.mur, au: au.mur };
    for (const b of document.querySelectorAll('#periode button')) b.classList.toggle('actif', b.id === 'afficher');
    noterAdresse();
    chargerDetail();
  });
  // The cards: a search by login as it is typed, a state, the pages.
  let frappe = null;
  $('recherche').addEventListener('input', () => {
    clearTimeout(frappe);
    frappe = setTimeout(() => {
      etat.recherche = $('recherche').value.trim();
      etat.page = 0;
      relire();
    }, 200);
  });
  for (const bouton of document.querySelectorAll('[data-filtre]')) {
    bouton.addEventListener('click', () => {
      etat.filtre = bouton.dataset.filtre;
      etat.page = 0;
      relire();
    });
  }
  $('page-precedente').addEventListener('click', () => { etat.page = Math.max(0, etat.page - 1); relire(); });
  $('page-suivante').addEventListener('click', () => { etat.page += 1; relire(); });
  // The alerts: a board, a kind, a state, what is shown, further back.
  const filtreAlertes = () => {
    etat.alertes.login = $('alertes-login').value.trim();
    etat.alertes.genre = $('alertes-genre').value;
    etat.alertes.etat = $('alertes-etat').value;
    etat.alertes.vue = $('alertes-vue').value;
    etat.alertes.choisie = true;
    etat.alertes.n = ALERTES_PAR_PAGE;
    suivre();
  };
  for (const id of ['alertes-genre', 'alertes-etat', 'alertes-vue']) $(id).addEventListener('change', filtreAlertes);
  $('alertes-login').addEventListener('change', filtreAlertes);
  $('plus-alertes').addEventListener('click', () => {
    etat.alertes.n = Math.min(ALERTES_MAX, etat.alertes.n + ALERTES_PAR_PAGE);
    suivre();
  });
  // The board and period the address names, now and whenever it changes.
  const voulu = lireAdresse();
  prendrePeriode(voulu);
  window.addEventListener('popstate', suivreAdresse);
  window.addEventListener('hashchange', suivreAdresse);
  montrerPlage();
  window.addEventListener('resize', () => { if (serie) dessinerSerie(); });
  suivre();
  setInterval(suivre, 2000);
}

installer();
