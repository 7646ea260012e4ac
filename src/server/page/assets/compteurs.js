// The boards' counters on the page: on each card, the last counts its board
// sent (IMPULSIONS_Dn: OFF-to-ON edges; MARCHE_Dn: whole seconds ON), and
// for the chosen board and period, bars of how much they grew per hour, day
// or month (api/compteurs), a meter set back counting from its new value.
// page.js calls compteursCarte() for each card and chargerCompteurs() once
// the board's period is drawn; its helpers (element, jour, heure, lire)
// are used here.
'use strict';

const COULEURS_ENTREES = ['#1F5FBF', '#D9480F', '#2B8A3E', '#AE3EC9', '#E67700', '#0B7285',
  '#C2255C', '#5C7CFA'];
// The step the bars take, by the period's length, unless the reader chose one.
const PAS_AUTO = [[2 * 86400e3, 'heure'], [92 * 86400e3, 'jour'], [Infinity, 'mois']];
const NOMS_PAS = { heure: 'par heure', jour: 'par jour', mois: 'par mois' };

const compteurs = { pas: null, genre: 'impulsions', graphe: null, reponse: null, demande: 0 };

const nombreFr = (n) => n.toLocaleString('fr-FR');

// Whole seconds as "3 j 04 h 05 min" (days only past a day; minutes always).
function dureeMarche(secondes) {
  const j = Math.floor(secondes / 86400);
  const h = Math.floor(secondes % 86400 / 3600);
  const mn = Math.floor(secondes % 3600 / 60);
  const hm = `${String(h).padStart(2, '0')} h ${String(mn).padStart(2, '0')} min`;
  return j > 0 ? `${nombreFr(j)} j ${hm}` : hm;
}

// The card's line of counters, or nothing for a board that sends none.
function compteursCarte(carte) {
  if (!carte.impulsions && !carte.marche) return document.createDocumentFragment();
  const liste = element('ul', { classe: 'compteurs-carte' });
  for (let b = 0; b < 8; ++b) {
    const i = carte.impulsions ? carte.impulsions[b] : null;
    const m = carte.marche ? carte.marche[b] : null;
    if (i === null && m === null) continue;
    const textes = [];
    if (i !== null) textes.push(`${nombreFr(i)} impulsion${i > 1 ? 's' : ''}`);
    if (m !== null) textes.push(`${dureeMarche(m)} en marche`);
    liste.append(element('li', {}, element('b', {}, `D${b}`), ` ${textes.join(' · ')}`));
  }
  return liste;
}

// The block under the board's charts, made once.
function blocCompteurs() {
  let bloc = document.getElementById('compteurs');
  if (bloc) return bloc;
  const boutonsPas = element('div', { classe: 'plages', role: 'group', 'aria-label': 'Pas des barres' },
    ...Object.entries(NOMS_PAS).map(([pas, nom]) => element('button', { type: 'button', 'data-pas': pas }, nom)));
  const boutonsGenre = element('div', { classe: 'plages', role: 'group', 'aria-label': 'Compteur' },
    element('button', { type: 'button', 'data-genre': 'impulsions' }, 'Impulsions'),
    element('button', { type: 'button', 'data-genre': 'marche' }, 'Temps de marche (h)'));
  bloc = element('figure', { id: 'compteurs', classe: 'graphe compteurs', hidden: '' },
    element('figcaption', {}, 'Compteurs : accroissement ', element('span', { id: 'compteurs-pas' })),
    element('div', { classe: 'compteurs-choix' }, boutonsGenre, boutonsPas),
    element('p', { id: 'compteurs-message', classe: 'discret', hidden: '' }),
    element('div', { classe: 'toile compteurs-toile' }, element('canvas', { id: 'compteurs-barres' })));
  boutonsPas.addEventListener('click', (e) => {
    if (!e.target.dataset.pas) return;
    compteurs.pas = e.target.dataset.pas;
    if (compteurs.derniere) chargerCompteurs(...compteurs.derniere);
  });
  boutonsGenre.addEventListener('click', (e) => {
    if (!e.target.dataset.genre) return;
    compteurs.genre = e.target.dataset.genre;
    dessinerCompteurs();
  });
  const chronologie = document.getElementById('chronologie').closest('figure');
  chronologie.after(bloc);
  return bloc;
}

// The period's bars for a board; perime() tells whether the page has moved
// to another board or period meanwhile (the answer is then dropped).
async function chargerCompteurs(login, debut, fin, perime = () => false) {
  compteurs.derniere = [login, debut, fin, perime];
  const bloc = blocCompteurs();
  // A board whose last report has no counters is not asked for bars: the
  // page asks again every few seconds, and it would read its reports for
  // nothing.
  const carte = etat.cartes.find((c) => c.login === login);
  if (carte && !carte.impulsions && !carte.marche) {
    ++compteurs.demande;
    bloc.hidden = true;
    return;
  }
  const pas = compteurs.pas || PAS_AUTO.find(([jusqua]) => fin - debut <= jusqua)[1];
  const demande = ++compteurs.demande;
  let reponse;
  try {
    reponse = await lire(`api/compteurs?${new URLSearchParams({ login, debut: Math.floor(debut), fin: Math.ceil(fin), pas })}`);
  } catch (erreur) {
    if (demande !== compteurs.demande || perime()) return;
    // A period too long for the step: the receiver says so, and which to take.
    bloc.hidden = false;
    montrerMessage(erreur.statut === 400 ? erreur.message.replace(/^400 /, '') : `Compteurs indisponibles (${erreur.message})`);
    return;
  }
  if (demande !== compteurs.demande || perime()) return;
  compteurs.reponse = reponse;
  const sans = !reponse.entrees.impulsions.length && !reponse.entrees.marche.length;
  bloc.hidden = sans;
  if (sans) return;
  montrerMessage('');
  dessinerCompteurs();
}

function montrerMessage(texte) {
  const message = document.getElementById('compteurs-message');
  message.textContent = texte;
  message.hidden = !texte;
  document.querySelector('.compteurs-toile').hidden = Boolean(texte);
}

function etiquette(t, pas) {
  if (pas === 'mois') return jour(t).slice(3);
  if (pas === 'jour') return jour(t).slice(0, 5);
  return `${jour(t).slice(0, 5)} ${heure(t, false)}`;
}

function dessinerCompteurs() {
  const r = compteurs.reponse;
  if (!r) return;
  const genre = compteurs.genre;
  for (const b of document.querySelectorAll('#compteurs [data-pas]')) b.classList.toggle('actif', b.dataset.pas === r.pas);
  for (const b of document.querySelectorAll('#compteurs [data-genre]')) b.classList.toggle('actif', b.dataset.genre === genre);
  document.getElementById('compteurs-pas').textContent = NOMS_PAS[r.pas];
  const entrees = r.entrees[genre];
  const jeux = entrees.map((b) => ({
    label: `D${b}`,
    data: r[genre].map((seau) => (genre === 'marche' ? Math.round(seau[b] / 36) / 100 : seau[b])),
    backgroundColor: COULEURS_ENTREES[b],
  }));
  const labels = r.t.map((t) => etiquette(t, r.pas));
  if (compteurs.graphe) {
    compteurs.graphe.data.labels = labels;
    compteurs.graphe.data.datasets = jeux;
    compteurs.graphe.update('none');
    return;
  }
  compteurs.graphe = new Chart(document.getElementById('compteurs-barres'), {
    type: 'bar',
    data: { labels, datasets: jeux },
    options: {
      animation: false,
      maintainAspectRatio: false,
      plugins: {
        legend: { position: 'bottom' },
        tooltip: {
          callbacks: {
            label: (item) => (compteurs.genre === 'marche'
              ? `${item.dataset.label} : ${dureeMarche(Math.round(item.parsed.y * 3600))} en marche`
              : `${item.dataset.label} : ${nombreFr(item.parsed.y)} impulsion(s)`),
          },
        },
      },
      scales: { x: { ticks: { maxRotation: 0, autoSkipPadding: 12 } }, y: { beginAtZero: true } },
    },
  });
}
